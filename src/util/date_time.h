// Date and time texts: reading them into calendar values, turning those into
// UTC instants, and writing them back.
//
// A leaf: a failure is a DateTimeError (or an empty optional), which callers
// turn into their own errors. Calendar rules (valid days, day counts) come
// from <chrono>'s calendar types; the times of day are printed by Howard
// Hinnant's date library.
//
// Texts are read by our own scanner, not date::parse, because callers need
// its exact grammar and the four failure texts: date::parse only sets a
// failbit, and it accepts one-digit fields, a signed year and a "." without
// digits, while it refuses a leap second and fractions longer than nine
// digits.
//
// Thread safety: free functions on values; no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::util {

// Why a text is not the date-time a pattern asks for.
enum class DateTimeError : std::uint8_t {
  InvalidCharacters,
  PrematureEnd,
  OutOfRange,
  TrailingInput,
};

// "input contains invalid characters", "premature end of input", "input is
// out of range", "trailing input". Callers put these texts into messages.
std::string_view to_string(DateTimeError error) noexcept;

// A calendar date and a time of day as written, and the offset from UTC when
// the text carried one.
//
// Invariant for scanned values: `date.ok()`, its year in 0..9999, and
// `time_of_day` in [0, 24 h), or in [0, 24 h + 1 s) when a leap second was
// accepted.
struct CivilDateTime {
  std::chrono::year_month_day date{};
  std::chrono::nanoseconds time_of_day{0};
  // East of UTC ("-04:30" is minus 270 minutes).
  std::optional<std::chrono::minutes> offset;

  bool operator==(const CivilDateTime&) const = default;
};

enum class LeapSecond : bool { Refuse, Accept };

// Matches all of `text` against `pattern`, whose codes are:
//   %Y  four digits;  %m %d %H %M %S  two digits each;
//   %f  an optional "." and one or more digits (digits past the ninth are
//       read and dropped);
//   %z  "+HH:MM" or "-HH:MM" (HH at most 23, MM at most 59);
//   %Z  "Z", "z" or what %z reads;
//   %t  "T", "t" or a blank;
// any other character matches itself, as does the character after a "%"
// that starts no code, and a "%" that ends the pattern. The first mismatch
// decides the error; a whole match whose fields do not form a valid date and
// time (month 13, 30 February, hour 24, second 60 unless `leap` accepts it)
// is OutOfRange.
std::expected<CivilDateTime, DateTimeError> scan_date_time(std::string_view text,
                                                           std::string_view pattern,
                                                           LeapSecond leap = LeapSecond::Refuse);

// An RFC 3339 date-time: "YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|(+|-)HH:MM)",
// a second of 60 (a leap second) accepted. The offset is always set.
std::expected<CivilDateTime, DateTimeError> parse_rfc3339(std::string_view text);

using UtcNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant `t` names: its offset taken away (none: read as UTC), a leap
// second read as the first second of the next minute. Nothing when the
// instant, or the whole second it starts in, lies outside what a signed
// 64-bit nanosecond count holds (about the years 1677 to 2262; the fraction
// of the earliest second is refused too).
std::optional<UtcNanos> to_utc(const CivilDateTime& t);
// The same, pinned to the nearer end of that range instead of failing.
UtcNanos to_utc_saturated(const CivilDateTime& t);

// An RFC 2822 date-time, leniently: an optional day name and comma, the day
// (one or two digits), month abbreviation, year (two- and three-digit years
// read the obsolete way: 00-49 as 20xx, 50-99 as 19xx, three digits as 1900
// + n), "HH:MM[:SS]", and a zone ("+hhmm"/"-hhmm" below one day, UT, GMT, Z,
// the US zone names EST/EDT/CST/CDT/MST/MDT/PST/PDT, or a military letter
// read as UTC); names in any case, blanks between fields and at both ends.
// Nothing when the text is not one, or the date does not exist. RFC 850 and
// asctime dates are not read.
std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text);

// "YYYY-MM-DD". Years outside 0..9999 carry a sign ("-0001-12-31",
// "+10000-01-01"). The fields are written as they are, even when they do not
// form a valid date.
std::string format_date(std::chrono::year_month_day date);

// "HH:MM:SS", then a fraction of 3, 6 or 9 digits, the fewest that hold it
// exactly, when the sub-second part is not zero ("10:00:00.250").
// `time_of_day` must lie in [0, 24 h).
std::string format_time_of_day(std::chrono::nanoseconds time_of_day);

// RFC 3339 in UTC: format_date, "T", format_time_of_day, "Z"
// ("2025-03-01T12:00:05.250Z").
std::string format_rfc3339_utc(UtcNanos t);

}  // namespace quarn::util
