/*
 * Checks the date and time helpers. parse_rfc3339 and scan_date_time read text into a
 * CivilDateTime (date, nanoseconds since midnight, optional offset) or one DateTimeError. to_utc
 * and to_utc_saturated turn that into a UtcNanos instant, giving nothing or a clamped end when out
 * of range. parse_rfc2822 reads mail-style dates straight to seconds since the epoch, and the
 * format functions write dates, times of day and instants back out. Each test walks a table of
 * rows, and describe renders a result for failure messages.
 */
#include "util/date_time.h"

#include <gtest/gtest.h>

namespace quarn::util {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using E = DateTimeError;

// Expected outcome of a scan: the fields, or the error.
struct Civil {
  // Must be a real calendar day; the parsers reject days such as 2023-02-29.
  year_month_day date;
  // A leap second 23:59:60 is kept here as 24h rather than rolled into the next day.
  nanoseconds time_of_day;
  // Minutes east of UTC: Z gives 0min, and nullopt means the text had no zone, as scan_date_time
  // gives without %z.
  std::optional<minutes> offset;
};

// Error results print the error's name; others print for instance "2024-03-01 +36000000000000ns
// offset 0min" for 10:00 UTC, since 10h is 36,000,000,000,000ns.
std::string describe(const std::expected<CivilDateTime, DateTimeError>& r) {
  if (!r) return std::string(to_string(r.error()));
  return format_date(r->date) + " +" + std::to_string(r->time_of_day.count()) + "ns offset " +
         (r->offset ? std::to_string(r->offset->count()) + "min" : "none");
}

// The rows fix RFC 3339 rules. T, t or a blank may separate date and time, and the zone is Z, z or
// a signed hh:mm offset up to 23:59. At most nine fraction digits are kept, the rest cut off
// rather than rounded (.1234567891999 keeps 123456789ns). An out-of-range offset is reported
// before trailing text, and trailing text before a bad month.
TEST(DateTime, Rfc3339) {
  struct Row {
    const char* name;
    const char* text;
    std::variant<Civil, DateTimeError> expected;
  };
  // Each row holds either the expected fields or the expected error; the name labels failures.
  const Row rows[] = {
      {"Z", "2024-03-01T10:00:00Z", Civil{2024y / 3 / 1, 10h, 0min}},
      {"lower-case t and z", "2024-03-01t10:00:00z", Civil{2024y / 3 / 1, 10h, 0min}},
      {"blank separator", "2024-03-01 10:00:00Z", Civil{2024y / 3 / 1, 10h, 0min}},
      {"positive offset", "2024-03-01T10:00:00+02:00", Civil{2024y / 3 / 1, 10h, 120min}},
      {"negative offset", "2024-12-31T19:30:00-04:30", Civil{2024y / 12 / 31, 19h + 30min, -270min}},
      {"largest offset", "2024-03-01T10:00:00+23:59", Civil{2024y / 3 / 1, 10h, 1439min}},
      {"leap day", "2024-02-29T23:59:59Z", Civil{2024y / 2 / 29, 23h + 59min + 59s, 0min}},
      {"leap day of a 400th year", "2000-02-29T00:00:00Z", Civil{2000y / 2 / 29, 0h, 0min}},
      {"year zero is a leap year", "0000-02-29T00:00:00Z", Civil{0y / 2 / 29, 0h, 0min}},
      {"leap second", "2016-12-31T23:59:60Z", Civil{2016y / 12 / 31, 24h, 0min}},
      {"half second", "2024-03-01T10:00:00.5Z", Civil{2024y / 3 / 1, 10h + 500ms, 0min}},
      {"nanoseconds", "2024-03-01T10:00:00.123456789Z", Civil{2024y / 3 / 1, 10h + 123456789ns, 0min}},
      {"digits past nanoseconds dropped", "2024-03-01T10:00:00.1234567891999Z",
       Civil{2024y / 3 / 1, 10h + 123456789ns, 0min}},

      {"not a leap year", "2023-02-29T00:00:00Z", E::OutOfRange},
      {"century not a leap year", "1900-02-29T00:00:00Z", E::OutOfRange},
      {"month 13", "2024-13-01T00:00:00Z", E::OutOfRange},
      {"day 0", "2024-01-00T00:00:00Z", E::OutOfRange},
      {"hour 24", "2024-03-01T24:00:00Z", E::OutOfRange},
      {"minute 60", "2024-03-01T10:60:00Z", E::OutOfRange},
      {"second 61", "2016-12-31T23:59:61Z", E::OutOfRange},
      {"offset hour 24", "2024-03-01T10:00:00+24:00", E::OutOfRange},
      {"offset minute 60", "2024-03-01T10:00:00+00:60", E::OutOfRange},
      {"offset range is checked before trailing data", "2024-03-01T10:00:00+24:00x", E::OutOfRange},
      {"trailing data is checked before the date", "2024-13-01T00:00:00Zx", E::TrailingInput},
      {"trailing blank", "2024-03-01T10:00:00Z ", E::TrailingInput},
      {"no offset", "2024-01-01T00:00:00", E::PrematureEnd},
      {"point at the end", "2024-01-01T00:00:00.", E::PrematureEnd},
      {"empty", "", E::PrematureEnd},
      {"offset cut short", "2024-01-01T00:00:00+02:0", E::PrematureEnd},
      {"point without digits", "2024-01-01T00:00:00.Z", E::InvalidCharacters},
      {"offset without colon", "2024-03-01T10:00:00+0200", E::InvalidCharacters},
      {"other separator", "2024-01-01X00:00:00Z", E::InvalidCharacters},
      {"one-digit month", "2024-1-01T00:00:00Z", E::InvalidCharacters},
      {"signed year", "+2024-01-01T00:00:00Z", E::InvalidCharacters},
      {"five-digit year", "20240-01-01T00:00:00Z", E::InvalidCharacters},
      {"named zone", "2024-01-01T00:00:00 GMT", E::InvalidCharacters},
      {"words", "tomorrow", E::InvalidCharacters},
  };
  for (const auto& row : rows) {
    const auto r = parse_rfc3339(row.text);
    // A Civil row passes only if parsing succeeds and every field, offset included, equals it; an
    // error row only if parsing fails with exactly that error.
    if (const auto* civil = std::get_if<Civil>(&row.expected)) {
      const CivilDateTime expected{civil->date, civil->time_of_day, civil->offset};
      EXPECT_TRUE(r && *r == expected) << row.name << ": " << describe(r);
    } else {
      EXPECT_TRUE(!r && r.error() == std::get<DateTimeError>(row.expected)) << row.name << ": " << describe(r);
    }
  }
}

// The pattern works like strftime: %Y, %m, %d, %H, %M, %S and %z read fields, %f reads an optional
// fraction, and any other character, a final lone % included, must appear as is. Fields the
// pattern lacks default to day 1 of month 1 at midnight with no offset, and %z needs a signed
// hh:mm, refusing Z.
TEST(DateTime, PatternsOtherThanRfc3339) {
  struct Row {
    const char* name;
    const char* text;
    const char* pattern;
    std::variant<Civil, DateTimeError> expected;
  };
  const Row rows[] = {
      {"date", "2024-02-29", "%Y-%m-%d", Civil{2024y / 2 / 29, 0ns, std::nullopt}},
      {"date year zero", "0000-01-01", "%Y-%m-%d", Civil{0y / 1 / 1, 0ns, std::nullopt}},
      {"date with time", "2024-03-01 00:00", "%Y-%m-%d", E::TrailingInput},
      {"date cut short", "2024-03", "%Y-%m-%d", E::PrematureEnd},
      {"date with slashes", "2024/03/01", "%Y-%m-%d", E::InvalidCharacters},
      {"no zone, fraction optional", "2024-03-01 10:00:00", "%Y-%m-%d %H:%M:%S%f",
       Civil{2024y / 3 / 1, 10h, std::nullopt}},
      {"leap second refused by default", "2016-12-31 23:59:60", "%Y-%m-%d %H:%M:%S", E::OutOfRange},
      {"%z needs a sign", "2024-03-01 10:00:00Z", "%Y-%m-%d %H:%M:%S%z", E::InvalidCharacters},
      {"%z", "2024-03-01 10:00:00-01:00", "%Y-%m-%d %H:%M:%S%z", Civil{2024y / 3 / 1, 10h, -60min}},
      {"other characters match themselves", "01/02/2024", "%m/%d/%Y", Civil{2024y / 1 / 2, 0ns, std::nullopt}},
      {"a final % matches itself", "2024%", "%Y%", Civil{2024y / 1 / 1, 0ns, std::nullopt}},
  };
  for (const auto& row : rows) {
    const auto r = scan_date_time(row.text, row.pattern);
    if (const auto* civil = std::get_if<Civil>(&row.expected)) {
      const CivilDateTime expected{civil->date, civil->time_of_day, civil->offset};
      EXPECT_TRUE(r && *r == expected) << row.name << ": " << describe(r);
    } else {
      EXPECT_TRUE(!r && r.error() == std::get<DateTimeError>(row.expected)) << row.name << ": " << describe(r);
    }
  }
  // LeapSecond::Accept lets second 60 through, which the default refuses.
  EXPECT_TRUE(scan_date_time("2016-12-31 23:59:60", "%Y-%m-%d %H:%M:%S", LeapSecond::Accept));
}

// to_utc gives nothing outside the UtcNanos range, while to_utc_saturated clamps to its min or max
// instead. Both subtract the offset from local time, so 00:00:01.5 at -00:30 is 1.5s plus 30min
// after the epoch, and the leap second lands on the next day's midnight.
TEST(DateTime, ToUtc) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<UtcNanos> expected;  // nothing: out of range
    // What to_utc_saturated returns: the same instant, or the nearest end for rows out of range.
    UtcNanos saturated;
  };
  constexpr auto kMin = UtcNanos::min();
  constexpr auto kMax = UtcNanos::max();
  // Numbers for the earliest rows: 1677-09-21T00:12:43 is -9,223,372,037s, which times 10^9 is
  // already below UtcNanos::min, so that row fails even though the instant with its fraction would
  // fit.
  const Row rows[] = {
      {"epoch", "1970-01-01T00:00:00Z", UtcNanos{}, UtcNanos{}},
      {"negative offset with fraction", "1970-01-01T00:00:01.5-00:30", UtcNanos{1500ms + 30min},
       UtcNanos{1500ms + 30min}},
      {"offset crosses the year", "2024-12-31T19:30:00-04:30", sys_days{2025y / 1 / 1}, sys_days{2025y / 1 / 1}},
      {"leap second is the next minute's first", "2016-12-31T23:59:60Z", sys_days{2017y / 1 / 1},
       sys_days{2017y / 1 / 1}},
      {"before the epoch", "1969-12-31T23:59:59.5Z", UtcNanos{-500ms}, UtcNanos{-500ms}},
      {"latest instant", "2262-04-11T23:47:16.854775807Z", kMax, kMax},
      {"one past the latest", "2262-04-11T23:47:16.854775808Z", std::nullopt, kMax},
      {"far future", "9999-12-31T23:59:59Z", std::nullopt, kMax},
      // The whole seconds are converted first, so the fraction of the earliest
      // second does not count as in range.
      {"earliest whole second", "1677-09-21T00:12:44Z", UtcNanos{-9'223'372'036s}, UtcNanos{-9'223'372'036s}},
      {"earliest second's fraction", "1677-09-21T00:12:43.854775808Z", std::nullopt, kMin},
      {"year zero", "0000-01-01T00:00:00Z", std::nullopt, kMin},
  };
  // Every row must parse; these rows test conversion, not parsing.
  for (const auto& row : rows) {
    const auto civil = parse_rfc3339(row.text);
    ASSERT_TRUE(civil) << row.name;
    EXPECT_EQ(to_utc(*civil), row.expected) << row.name;
    EXPECT_EQ(to_utc_saturated(*civil), row.saturated) << row.name;
  }
  // Without an offset the text is read as UTC.
  EXPECT_EQ(to_utc(CivilDateTime{2030y / 1 / 1, 1h, std::nullopt}), UtcNanos{sys_days{2030y / 1 / 1} + 1h});
}

// parse_rfc2822 yields seconds since the epoch or nothing. A day name is optional but needs a
// comma, names match in any case, and blanks, tabs and CR LF may surround fields but \v may not.
// Day and hour may have one digit, seconds are optional, and second 60 becomes the next minute.
// GMT, UT, Z, names such as EDT and PST, military letters other than J (read as UTC) and offsets
// up to ±2359 are accepted. Two-digit years below 50 add 2000, others and three-digit years add
// 1900, so 115 is 2015.
TEST(DateTime, Rfc2822) {
  constexpr std::int64_t kOct21 = 1'445'412'480;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Row {
    const char* name;
    const char* text;
    std::optional<std::int64_t> expected;  // seconds since the epoch
  };
  // Worked numbers: day 1 is 20 days before day 21, hence 20*86400 less. +2359 is 23*3600+59*60 =
  // 86340s ahead of UTC, so it is subtracted. For year 100000 the days from 10000-01-01 grow by
  // (100000-10000)/400 = 225 cycles of 146097 days, plus 59 days for January and February 1 to 28.
  const Row rows[] = {
      {"IMF-fixdate", "Wed, 21 Oct 2015 07:28:00 GMT", kOct21},
      {"names in any case", "wED, 21 oCT 2015 07:28:00 gmt", kOct21},
      {"no day name", "21 Oct 2015 07:28:00 GMT", kOct21},
      {"blanks around and between", "\t Wed ,  21  Oct  2015 \t07:28:00  GMT \r\n", kOct21},
      {"one-digit day and hour", "Wed, 1 Oct 2015 7:28:00 UT", kOct21 - 20 * 86400},
      {"no seconds", "Wed, 21 Oct 2015 07:29 GMT", kOct21 + 60},
      {"leap second", "Wed, 21 Oct 2015 07:28:60 GMT", kOct21 + 60},
      {"numeric offset", "Wed, 21 Oct 2015 09:28:30 +0200", kOct21 + 30},
      {"negative numeric offset", "Wed, 21 Oct 2015 03:28:00 -0400", kOct21},
      {"largest offset", "Wed, 21 Oct 2015 07:28:00 +2359", kOct21 - 86340},
      {"named zone", "21 Oct 2015 03:28:40 EDT", kOct21 + 40},
      {"PST", "20 Oct 2015 23:28:00 PST", kOct21},
      {"Z", "21 Oct 2015 07:28:00 Z", kOct21},
      {"military zone read as UTC", "21 Oct 2015 07:28:00 A", kOct21},
      {"two-digit year below 50", "21 Oct 15 07:28:00 GMT", kOct21},
      {"two-digit year from 50", "1 Jan 70 00:00:00 GMT", 0},
      {"three-digit year", "21 Oct 115 07:28:00 GMT", kOct21},
      {"leap day", "29 Feb 2016 00:00:00 GMT", 1'456'704'000},
      {"leap day of a 400th year", "29 Feb 2000 00:00:00 GMT", 951'782'400},
      {"five-digit year", "1 Jan 10000 00:00:00 GMT", 253'402'300'800},
      {"leap day past <chrono>'s years", "29 Feb 100000 00:00:00 GMT",
       253'402'300'800 + (100'000 - 10'000) / 400 * 146'097 * 86'400LL + 59 * 86'400},

      {"RFC 850", "Wednesday, 21-Oct-15 07:28:00 GMT", std::nullopt},
      {"asctime", "Wed Oct 21 07:28:00 2015", std::nullopt},
      {"day name without comma", "Wed 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"full month name", "21 October 2015 07:28:00 GMT", std::nullopt},
      {"three-digit day", "021 Oct 2015 07:28:00 GMT", std::nullopt},
      {"ten-digit year", "21 Oct 2015000000 07:28:00 GMT", std::nullopt},
      {"time glued to the year", "21 Oct 2015\v07:28:00 GMT", std::nullopt},
      {"no zone", "21 Oct 2015 07:28:00", std::nullopt},
      {"J is no zone", "21 Oct 2015 07:28:00 J", std::nullopt},
      {"unknown zone", "21 Oct 2015 07:28:00 CET", std::nullopt},
      {"offset of a full day", "21 Oct 2015 07:28:00 -2400", std::nullopt},
      {"offset minute 60", "21 Oct 2015 07:28:00 +0060", std::nullopt},
      {"short offset", "21 Oct 2015 07:28:00 +02", std::nullopt},
      {"hour 24", "21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"second 61", "21 Oct 2015 07:28:61 GMT", std::nullopt},
      {"not a leap year", "29 Feb 2015 00:00:00 GMT", std::nullopt},
      {"century not a leap year", "29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"not a leap year past <chrono>'s years", "29 Feb 100100 00:00:00 GMT", std::nullopt},
      {"day 31 of a 30-day month", "31 Apr 2015 00:00:00 GMT", std::nullopt},
      {"day 0", "0 Oct 2015 07:28:00 GMT", std::nullopt},
      {"trailing text", "21 Oct 2015 07:28:00 GMT x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto r = parse_rfc2822(row.text);
    // A row with a value needs exactly that count; a row with nothing needs the text refused.
    if (row.expected) {
      EXPECT_TRUE(r && r->time_since_epoch().count() == *row.expected)
          << row.name << ": " << (r ? std::to_string(r->time_since_epoch().count()) : "nothing");
    } else {
      EXPECT_FALSE(r) << row.name;
    }
  }
  // The largest year keeps counting days past <chrono>'s range.
  const auto last = parse_rfc2822("31 Dec 999999999 23:59:59 GMT");
  const auto before = parse_rfc2822("31 Dec 999999998 23:59:59 GMT");
  ASSERT_TRUE(last && before);
  EXPECT_EQ(*last - *before, days{365});
}

// format_date pads the year to four digits and marks negative years with - and years past 9999
// with +. format_time_of_day writes a fraction only when nonzero, using the shortest of 3, 6 or 9
// digits that holds it exactly, so 120ms is .120 and 123456700ns keeps all nine.
// format_rfc3339_utc writes instants in UTC with Z.
TEST(DateTime, Formatting) {
  struct DateRow {
    year_month_day date;
    const char* text;
  };
  const DateRow dates[] = {
      {2024y / 2 / 29, "2024-02-29"}, {0y / 1 / 1, "0000-01-01"},      {1y / 2 / 3, "0001-02-03"},
      {9999y / 12 / 31, "9999-12-31"}, {year{-1} / 12 / 31, "-0001-12-31"}, {year{-12345} / 1 / 1, "-12345-01-01"},
      {10000y / 1 / 1, "+10000-01-01"},
  };
  for (const auto& row : dates) EXPECT_EQ(format_date(row.date), row.text) << row.text;

  struct TimeRow {
    nanoseconds time_of_day;
    const char* text;
  };
  const TimeRow times[] = {
      {0ns, "00:00:00"},
      {10h + 250ms, "10:00:00.250"},
      {3h + 4min + 5s + 6us, "03:04:05.000006"},
      {1ns, "00:00:00.000000001"},
      {123'456'700ns, "00:00:00.123456700"},
      {120ms, "00:00:00.120"},
      {23h + 59min + 59s + 999'999'999ns, "23:59:59.999999999"},
  };
  for (const auto& row : times) EXPECT_EQ(format_time_of_day(row.time_of_day), row.text) << row.text;

  struct InstantRow {
    UtcNanos t;
    const char* text;
  };
  const InstantRow instants[] = {
      {UtcNanos{}, "1970-01-01T00:00:00Z"},
      {UtcNanos{-500ms}, "1969-12-31T23:59:59.500Z"},
      {sys_days{2025y / 3 / 1} + 12h + 5s + 123'456'700ns, "2025-03-01T12:00:05.123456700Z"},
      {UtcNanos::min(), "1677-09-21T00:12:43.145224192Z"},
      {UtcNanos::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  // The table also pins the ends of UtcNanos: min is 1677-09-21T00:12:43.145224192Z and max is
  // 2262-04-11T23:47:16.854775807Z.
  for (const auto& row : instants) {
    EXPECT_EQ(format_rfc3339_utc(row.t), row.text) << row.text;
    // What is written reads back as the same instant (the earliest one's
    // fraction aside, see ToUtc).
    if (row.t == UtcNanos::min()) continue;
    // Round trip: writing, parsing and converting back must land on the same nanosecond.
    const auto back = parse_rfc3339(format_rfc3339_utc(row.t));
    ASSERT_TRUE(back) << row.text;
    EXPECT_EQ(to_utc(*back), row.t) << row.text;
  }
}

}  // namespace
}  // namespace quarn::util
