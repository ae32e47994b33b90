/*
 * Implements the date-time readers and writers. scan_date_time walks a pattern code by code,
 * drives a Scanner over the text, and collects the fields; only after the whole text has matched
 * does it check their ranges, so a mismatch is reported before any range error. parse_rfc3339 is
 * one fixed pattern. to_utc and to_utc_saturated share utc_parts, which takes the offset away in
 * whole seconds before the nanosecond overflow check. parse_rfc2822 uses a separate Cursor that
 * eats its text from the front, with zone_offset and days_since_epoch for zone names and far
 * years.
 */
#include "util/date_time.h"

#include <algorithm>
#include <array>

#include <date/date.h>
#include <fmt/format.h>

#include "util/text.h"

namespace quarn::util {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Tests only the ASCII range, with no locale; it also serves as the std::all_of predicate for RFC
// 2822 offsets.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Pattern scanning -------------------------------------------------------

class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  bool at_end() const { return pos_ == in_.size(); }
  // Callers must check at_end() first; peek() does no bounds check of its own.
  char peek() const { return in_[pos_]; }
  void skip() { ++pos_; }

  // Exactly `n` ASCII digits.
  std::expected<int, DateTimeError> digits(int n) {
    // Fewer than `n` characters give PrematureEnd and a non-digit gives InvalidCharacters; "2025"
    // with n = 4 gives 2025, while "25-" gives InvalidCharacters at the '-'.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return std::unexpected(DateTimeError::PrematureEnd);
      if (!is_digit(in_[pos_])) return std::unexpected(DateTimeError::InvalidCharacters);
      v = v * 10 + (in_[pos_++] - '0');
    }
    return v;
  }

  // One of the characters of `options`.
  std::expected<void, DateTimeError> literal(std::string_view options) {
    if (at_end()) return std::unexpected(DateTimeError::PrematureEnd);
    // `options` is a set of acceptable characters, so literal("Tt ") takes any one of three.
    if (options.find(in_[pos_]) == std::string_view::npos) {
      return std::unexpected(DateTimeError::InvalidCharacters);
    }
    ++pos_;
    return {};
  }

  // "+HH:MM" or "-HH:MM", east of UTC.
  std::expected<minutes, DateTimeError> offset() {
    if (at_end()) return std::unexpected(DateTimeError::PrematureEnd);
    const char sign = in_[pos_];
    if (sign != '+' && sign != '-') return std::unexpected(DateTimeError::InvalidCharacters);
    ++pos_;
    const auto h = digits(2);
    if (!h) return std::unexpected(h.error());
    if (auto colon = literal(":"); !colon) return std::unexpected(colon.error());
    const auto m = digits(2);
    if (!m) return std::unexpected(m.error());
    // Both fields are read before the range check, so "+24:00" is OutOfRange rather than a
    // character error; "-04:30" gives east = 270 and returns -270 minutes.
    if (*h > 23 || *m > 59) return std::unexpected(DateTimeError::OutOfRange);
    const minutes east{*h * 60 + *m};
    return sign == '-' ? -east : east;
  }

  // An optional "." and one or more digits, as nanoseconds.
  std::expected<nanoseconds, DateTimeError> fraction() {
    // No "." means a zero fraction, not an error, which makes %f optional; after a "." at least
    // one digit is required.
    if (at_end() || in_[pos_] != '.') return nanoseconds{0};
    ++pos_;
    if (at_end()) return std::unexpected(DateTimeError::PrematureEnd);
    if (!is_digit(in_[pos_])) return std::unexpected(DateTimeError::InvalidCharacters);
    std::int64_t v = 0;
    int count = 0;
    for (; !at_end() && is_digit(in_[pos_]); ++pos_) {
      // Only the first nine digits count, though all are consumed; fewer are scaled up, so ".25"
      // reads 25 with count 2 and becomes 250,000,000 ns.
      if (count < 9) {
        v = v * 10 + (in_[pos_] - '0');
        ++count;
      }
    }
    for (; count < 9; ++count) v *= 10;
    return nanoseconds{v};
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

// ---- RFC 2822 ---------------------------------------------------------------

struct Cursor {
  // The unread rest of the text; every method shortens it from the front, so copying a Cursor
  // gives a lookahead that is kept only by assigning it back.
  std::string_view s;

  void skip_ws() {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
      s.remove_prefix(1);
    }
  }
  bool eat(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // A run of one to `max_len` digits, not followed by another digit: its
  // value and length.
  std::optional<std::pair<std::int64_t, std::size_t>> digits(std::size_t max_len) {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < s.size() && n < max_len && is_digit(s[n])) v = v * 10 + (s[n++] - '0');
    // A run longer than `max_len` is refused rather than cut: "123" with max_len 2 stops at two
    // digits, sees a third digit, and gives nothing.
    if (n == 0 || (n < s.size() && is_digit(s[n]))) return std::nullopt;
    s.remove_prefix(n);
    return std::pair{v, n};
  }
  // A run of ASCII letters, possibly empty.
  std::string_view word() {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) ++n;
    const std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  }
};

// Seconds east of UTC for a zone name, or nothing.
std::optional<std::int64_t> zone_offset(std::string_view name) {
  // Case-insensitive through ascii_lower; "EDT" gives -14400. The single-letter rule maps any
  // letter other than "j" to 0, and an empty name matches nothing.
  const std::string zone = ascii_lower(name);
  if (zone == "ut" || zone == "gmt" || zone == "z") return 0;
  if (zone == "edt") return -4 * 3600;
  if (zone == "est" || zone == "cdt") return -5 * 3600;
  if (zone == "cst" || zone == "mdt") return -6 * 3600;
  if (zone == "mst" || zone == "pdt") return -7 * 3600;
  if (zone == "pst") return -8 * 3600;
  // Military zones carry no reliable meaning and are read as -0000; "J" is
  // not a zone.
  if (zone.size() == 1 && zone != "j") return 0;
  return std::nullopt;
}

// The days from 1970-01-01 to a date, or nothing when the date does not
// exist. <chrono>'s years end at 32767; the Gregorian calendar repeats every
// 400 years (146097 days), so a later year is checked and counted as its
// image in 2000..2399 plus whole cycles.
std::optional<days> days_since_epoch(std::int64_t year, unsigned month, std::int64_t day) {
  constexpr std::int64_t kCycleYears = 400;
  constexpr std::int64_t kCycleDays = 146'097;
  // Only years from 2000 up are shifted: year 10400 has 21 cycles, is checked as 2000, and gets 21
  // * 146097 days added; earlier years are used as they are.
  const std::int64_t cycles = year >= 2000 ? (year - 2000) / kCycleYears : 0;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year - cycles * kCycleYears)},
                                        std::chrono::month{month},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February, day 0 or day 32 (the day can be up to 99 here).
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch() + days{cycles * kCycleDays};
}

// ---- Formatting -------------------------------------------------------------

template <class Precision>
std::string time_text(nanoseconds time_of_day) {
  // The value is floored to `Precision` so that "%T" prints exactly that many fraction digits:
  // none for seconds, 3 for milliseconds.
  return date::format("%T", std::chrono::floor<Precision>(time_of_day));
}

}  // namespace

std::string_view to_string(DateTimeError error) noexcept {
  switch (error) {
    case DateTimeError::InvalidCharacters: return "input contains invalid characters";
    case DateTimeError::PrematureEnd: return "premature end of input";
    case DateTimeError::OutOfRange: return "input is out of range";
    case DateTimeError::TrailingInput: return "trailing input";
  }
  // Reached only for a value outside the four enumerators.
  return "input contains invalid characters";
}

std::expected<CivilDateTime, DateTimeError> scan_date_time(std::string_view text, std::string_view pattern,
                                                           LeapSecond leap) {
  // Fields missing from the pattern keep these defaults (year 0, January, day 1, midnight), so a
  // pattern without a date still gives a valid date.
  Scanner s(text);
  int year = 0;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  CivilDateTime out;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    // A "%" that ends the pattern stands for itself.
    if (pattern[p] != '%' || p + 1 == pattern.size()) {
      if (auto r = s.literal(pattern.substr(p, 1)); !r) return std::unexpected(r.error());
      continue;
    }
    // Starts as a success, so codes that read no number pass the check after the switch.
    std::expected<int, DateTimeError> number = 0;
    switch (pattern[++p]) {
      case 'Y': number = s.digits(4); if (number) year = *number; break;
      case 'm': number = s.digits(2); if (number) month = static_cast<unsigned>(*number); break;
      case 'd': number = s.digits(2); if (number) day = static_cast<unsigned>(*number); break;
      case 'H': number = s.digits(2); if (number) hour = *number; break;
      case 'M': number = s.digits(2); if (number) minute = *number; break;
      case 'S': number = s.digits(2); if (number) second = *number; break;
      case 'f': {
        const auto f = s.fraction();
        if (!f) return std::unexpected(f.error());
        out.time_of_day = *f;
        break;
      }
      case 'Z':
        // 'Z' or 'z' means UTC; anything else falls through and must be a "+HH:MM" or "-HH:MM"
        // offset.
        if (!s.at_end() && (s.peek() == 'Z' || s.peek() == 'z')) {
          s.skip();
          out.offset = minutes{0};
          break;
        }
        [[fallthrough]];
      case 'z': {
        const auto offset = s.offset();
        if (!offset) return std::unexpected(offset.error());
        out.offset = *offset;
        break;
      }
      case 't':
        if (auto r = s.literal("Tt "); !r) return std::unexpected(r.error());
        break;
      default:
        // An unknown code matches the character after '%', so "%%" matches '%' and "%q" matches
        // 'q'.
        if (auto r = s.literal(pattern.substr(p, 1)); !r) return std::unexpected(r.error());
        break;
    }
    if (!number) return std::unexpected(number.error());
  }
  // Checked before the field ranges, so "2025-13-01x" reports TrailingInput, not OutOfRange.
  if (!s.at_end()) return std::unexpected(DateTimeError::TrailingInput);

  out.date = std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
  // With a leap second accepted, second 60 is added as 60 s below, so the time of day can reach
  // past 24 h.
  const int max_second = leap == LeapSecond::Accept ? 60 : 59;
  if (!out.date.ok() || hour > 23 || minute > 59 || second > max_second) {
    return std::unexpected(DateTimeError::OutOfRange);
  }
  // Added to what %f already stored, so the fraction is kept.
  out.time_of_day += hours{hour} + minutes{minute} + seconds{second};
  return out;
}

std::expected<CivilDateTime, DateTimeError> parse_rfc3339(std::string_view text) {
  // %Z is mandatory in this pattern, so every success carries an offset; "2025-03-01
  // 12:00:05.25+01:00" is accepted.
  return scan_date_time(text, "%Y-%m-%d%t%H:%M:%S%f%Z", LeapSecond::Accept);
}

namespace {

// Seconds since the epoch (exact for any year <chrono> holds) and the
// sub-second rest in [0, 1 s).
std::pair<std::int64_t, std::int64_t> utc_parts(const CivilDateTime& t) {
  // The floor leaves the sub-second rest in [0, 1 s); the offset is taken away in whole minutes,
  // so "12:00+02:00" counts as 10:00 UTC.
  const auto whole = std::chrono::floor<seconds>(t.time_of_day);
  const seconds since_epoch =
      std::chrono::sys_days(t.date).time_since_epoch() + whole - t.offset.value_or(minutes{0});
  return {since_epoch.count(), (t.time_of_day - whole).count()};
}

}  // namespace

std::optional<UtcNanos> to_utc(const CivilDateTime& t) {
  const auto [secs, nanos] = utc_parts(t);
  std::int64_t total = 0;
  // The multiply is checked on its own, so the earliest second fails even when its fraction would
  // bring the sum back into range.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  return UtcNanos(nanoseconds{total});
}

UtcNanos to_utc_saturated(const CivilDateTime& t) {
  if (auto utc = to_utc(t)) return *utc;
  // Only the whole-second count is needed to pick the end: a positive count saturates to the
  // latest instant, any other to the earliest.
  return utc_parts(t).first > 0 ? UtcNanos::max() : UtcNanos::min();
}

std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text) {
  // Lower-case entries, compared against ascii_lower of the input, so "Mon", "MON" and "mon" all
  // match.
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  Cursor c{text};
  c.skip_ws();
  {
    // A leading word must be a day name followed by a comma.
    Cursor probe = c;
    // A text starting with a letter must start with a day name, blanks and a comma, or nothing is
    // returned; a text starting with a digit skips this step.
    const std::string_view name = probe.word();
    if (!name.empty()) {
      if (std::find(kDays.begin(), kDays.end(), ascii_lower(name)) == kDays.end()) return std::nullopt;
      probe.skip_ws();
      if (!probe.eat(',')) return std::nullopt;
      c = probe;
    }
  }
  c.skip_ws();
  const auto day = c.digits(2);
  if (!day) return std::nullopt;
  c.skip_ws();
  const auto month_it = std::find(kMonths.begin(), kMonths.end(), ascii_lower(c.word()));
  if (month_it == kMonths.end()) return std::nullopt;
  // The table index gives the month number: "Mar" is index 2, so month 3.
  const auto month = static_cast<unsigned>(month_it - kMonths.begin()) + 1;
  c.skip_ws();
  const auto year_digits = c.digits(9);
  if (!year_digits) return std::nullopt;
  std::int64_t year = year_digits->first;
  // "49" becomes 2049, "50" becomes 1950, "125" becomes 2025; one-digit and four-or-more-digit
  // years stay as written.
  if (year_digits->second == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_digits->second == 3) {
    year += 1900;
  }
  // At least one blank or tab must end the year; skip_ws alone would also accept none.
  if (c.s.empty() || (c.s.front() != ' ' && c.s.front() != '\t')) return std::nullopt;
  c.skip_ws();
  const auto hh = c.digits(2);
  if (!hh || !c.eat(':')) return std::nullopt;
  const auto mm = c.digits(2);
  if (!mm) return std::nullopt;
  std::int64_t ss = 0;
  if (c.eat(':')) {
    const auto sec = c.digits(2);
    if (!sec) return std::nullopt;
    ss = sec->first;
  }
  c.skip_ws();
  std::int64_t offset = 0;
  if (!c.s.empty() && (c.s.front() == '+' || c.s.front() == '-')) {
    const bool negative = c.s.front() == '-';
    c.s.remove_prefix(1);
    // Exactly four digits must follow the sign; a fifth is caught by the final end-of-text check.
    // "+0530" gives (5 * 60 + 30) * 60 = 19800 s.
    if (c.s.size() < 4 || !std::all_of(c.s.begin(), c.s.begin() + 4, is_digit)) return std::nullopt;
    const std::int64_t zh = (c.s[0] - '0') * 10 + (c.s[1] - '0');
    const std::int64_t zm = (c.s[2] - '0') * 10 + (c.s[3] - '0');
    c.s.remove_prefix(4);
    if (zm >= 60 || zh >= 24) return std::nullopt;  // the offset stays below one day
    offset = (zh * 60 + zm) * 60 * (negative ? -1 : 1);
  } else {
    // An empty word gives an empty name, which zone_offset refuses, so a zone is required.
    const auto named = zone_offset(c.word());
    if (!named) return std::nullopt;
    offset = *named;
  }
  c.skip_ws();
  if (!c.s.empty()) return std::nullopt;

  // Second 60 is allowed and rolls over into the next minute through the addition below.
  if (hh->first > 23 || mm->first > 59 || ss > 60) return std::nullopt;
  const auto date = days_since_epoch(year, month, day->first);
  if (!date) return std::nullopt;
  // The offset is east of UTC, so it is taken away: 12:00 +0200 is 10:00 UTC.
  return std::chrono::sys_seconds(*date) + seconds{hh->first * 3600 + mm->first * 60 + ss - offset};
}

std::string format_date(std::chrono::year_month_day date) {
  // Not date::format's "%F": it writes year -1 as "00-1" and has no sign for
  // years past 9999.
  const int y = static_cast<int>(date.year());
  // Year -1 gives "-0001", 10000 gives "+10000", and 2025 gives "2025".
  const std::string year = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y)
                           : y < 0               ? fmt::format("-{:04}", -static_cast<long long>(y))
                                                 : fmt::format("+{}", y);
  return fmt::format("{}-{:02}-{:02}", year, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string format_time_of_day(nanoseconds time_of_day) {
  // The printed precision is the type's: pick the coarsest that is exact.
  const nanoseconds sub = time_of_day % seconds{1};
  // A sub-second of 250 ms prints three digits; 1500 ns is exact neither in milliseconds nor in
  // microseconds, so it prints nine.
  if (sub == nanoseconds::zero()) return time_text<seconds>(time_of_day);
  if (sub % milliseconds{1} == nanoseconds::zero()) return time_text<milliseconds>(time_of_day);
  if (sub % microseconds{1} == nanoseconds::zero()) return time_text<microseconds>(time_of_day);
  return time_text<nanoseconds>(time_of_day);
}

std::string format_rfc3339_utc(UtcNanos t) {
  // Not `t - floor<days>(t)`: near the earliest instant the day's start has
  // no nanosecond count.
  nanoseconds time_of_day = t.time_since_epoch() % days{1};
  // `%` keeps the sign of the count, so an instant before the epoch has a negative rest; one
  // nanosecond before the epoch becomes 23:59:59.999999999 on 1969-12-31.
  if (time_of_day < nanoseconds::zero()) time_of_day += days{1};
  const std::chrono::year_month_day date{std::chrono::floor<days>(t)};
  return format_date(date) + 'T' + format_time_of_day(time_of_day) + 'Z';
}

}  // namespace quarn::util
