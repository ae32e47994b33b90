/*
 * Renders the value at one row of an Arrow array as JSON text appended to a caller's string.
 * to_json_text dispatches on the array's type id and recurses through lists, maps and structs,
 * passing each child its own Field so per-field metadata still applies inside nested values. Dates
 * and timestamps go through proleptic Gregorian day arithmetic and fail with invalid_argument
 * outside a fixed year range. Durations, intervals, dates, timestamps and binary values become
 * quoted strings, while decimals and floats are written as JSON numbers. A failing value returns
 * its error at once, and anything already appended to `out` stays there.
 */
#include "reader/post_processor/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <arrow/array.h>
#include <arrow/type.h>
#include <arrow/util/base64.h>
#include <arrow/util/decimal.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "util/text.h"

namespace quarn::reader::post_processor {

namespace {

using i128 = __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Kept as i128 so that in interval_text a 32-bit day count times this is computed in 128 bits
// before nanoseconds are added.
constexpr i128 kNanosPerDay = static_cast<i128>(kSecondsPerDay) * kNanosPerSecond;

// The calendar range dates and timestamps are rendered in.
constexpr std::int64_t kMinYear = -262143;
// Days outside 1 January of kMinYear through 31 December of kMaxYear fail with invalid_argument
// instead of being printed.
constexpr std::int64_t kMaxYear = 262142;

// Floor division and its non-negative remainder for b > 0. Neither
// multiplies back, so neither overflows for any `a`.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward negative infinity. For example, floor_div(-1, 1000) has q = 0 and a nonzero
  // remainder with differing signs, so it gives -1.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  // floor_mod(-1, 1000) gives 999, which pairs with floor_div's -1 so that -1000 + 999 = -1.
  return r < 0 ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last. era selects a 400-year cycle of 146097 days,
  // and 719468 shifts the epoch to 1970-01-01. Tracing 1970-01-01: y = 1969, era = 4, yoe = 369,
  // doy = 306, doe = 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inclusive day bounds, computed at compile time, that every date and timestamp is checked against
// before civil_from_days runs.
constexpr std::int64_t kMinDays = days_from_civil(kMinYear, 1, 1);
constexpr std::int64_t kMaxDays = days_from_civil(kMaxYear, 12, 31);

// month is 1..12 and day is 1..31. year may be negative or above 9999.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil: the same March-based 400-year cycle, stepped backwards. Day 0 gives
// {1970, 1, 1}.
constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Years 0..9999 print as four digits with no sign. Other years get a sign and at least four
// digits, so year -1 becomes "-0001-.." and year 10000 becomes "+10000-..". Callers must have
// range-checked `days`.
void append_date(std::string& out, std::int64_t days) {
  CivilDate c = civil_from_days(days);
  if (c.year >= 0 && c.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", c.year, c.month, c.day);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:04}-{:02}-{:02}", c.year < 0 ? '-' : '+',
                   c.year < 0 ? -c.year : c.year, c.month, c.day);
  }
}

// The message carries the raw stored value, such as Date64 milliseconds, not the derived day
// count.
QuarnError out_of_range(std::string_view what, std::int64_t value) {
  auto e = QuarnError::invalid_argument();
  e.message = fmt::format("{} value {} is outside the representable date range", what, value);
  return e;
}

// `days` is checked against the range, but `raw` is what the error reports.
Status append_date_days(std::string& out, std::int64_t days, std::string_view what,
                        std::int64_t raw) {
  if (days < kMinDays || days > kMaxDays) return fail(out_of_range(what, raw));
  append_date(out, days);
  return ok();
}

// "%Y-%m-%d %H:%M:%S%.f": the fraction as 3, 6 or 9 digits, the fewest that
// show it exactly, or nothing when it is zero.
Status append_timestamp(std::string& out, std::int64_t value, arrow::TimeUnit::type unit) {
  // A unit outside these four leaves per_second at 1, so the value is treated as seconds.
  std::int64_t per_second = 1;
  switch (unit) {
    case arrow::TimeUnit::SECOND: per_second = 1; break;
    case arrow::TimeUnit::MILLI: per_second = 1'000; break;
    case arrow::TimeUnit::MICRO: per_second = 1'000'000; break;
    case arrow::TimeUnit::NANO: per_second = kNanosPerSecond; break;
  }
  // Floor division keeps instants before 1970 correct. MILLI value -1 gives seconds -1, nanos
  // 999000000, days -1 and second_of_day 86399, which renders as "1969-12-31 23:59:59.999".
  const std::int64_t seconds = floor_div(value, per_second);
  const std::int64_t nanos = floor_mod(value, per_second) * (kNanosPerSecond / per_second);
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = floor_mod(seconds, kSecondsPerDay);
  // Checked before append_date so that civil_from_days only ever sees days inside the rendered
  // range.
  if (days < kMinDays || days > kMaxDays) return fail(out_of_range("Timestamp", value));
  append_date(out, days);
  fmt::format_to(std::back_inserter(out), " {:02}:{:02}:{:02}", second_of_day / 3600,
                 (second_of_day / 60) % 60, second_of_day % 60);
  if (nanos != 0) {
    // 999000000 is a whole number of milliseconds and prints ".999". 1500 ns prints ".000001500".
    if (nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
  }
  return ok();
}

// Digits are written backwards from the buffer's end. 48 bytes is more than the 39 digits of the
// largest 128-bit value.
std::string u128_to_string(unsigned __int128 v) {
  if (v == 0) return "0";
  char buf[48];
  int i = sizeof(buf);
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, sizeof(buf) - i);
}

// Sign, days, a blank, hh:mm:ss and nine fraction digits.
std::string time_span_text(i128 t) {
  bool negative = t < 0;
  // Negating t+1 and then adding 1 avoids overflowing on the most negative i128. For example, t =
  // -1 gives 0 + 1 = 1.
  unsigned __int128 a = negative ? static_cast<unsigned __int128>(-(t + 1)) + 1
                                 : static_cast<unsigned __int128>(t);
  unsigned __int128 seconds = a / kNanosPerSecond;
  auto fraction = static_cast<std::uint32_t>(a % kNanosPerSecond);
  unsigned __int128 days = seconds / kSecondsPerDay;
  auto rest = static_cast<std::uint32_t>(seconds % kSecondsPerDay);
  // 90061 seconds in nanoseconds gives days 1 and rest 3661, which renders as "1
  // 01:01:01.000000000". The day count has no width limit.
  return fmt::format("{}{} {:02}:{:02}:{:02}.{:09}", negative ? "-" : "", u128_to_string(days),
                     rest / 3600, (rest / 60) % 60, rest % 60, fraction);
}

// Widened to int64 so that negating INT32_MIN does not overflow. The month part is not padded, so
// -14 gives "-1-2".
std::string year_month_text(std::int32_t months) {
  std::int64_t m = months;
  std::int64_t a = m < 0 ? -m : m;
  return fmt::format("{}{}-{}", m < 0 ? "-" : "", a / 12, a % 12);
}

// Unknown types are reported as invalid_argument. Structural surprises go through internal_error
// instead.
QuarnError unsupported(const arrow::DataType& type) {
  auto e = QuarnError::invalid_argument();
  e.message = "JSON stringification not implemented for Arrow type " + type.ToString();
  return e;
}

QuarnError internal_error(std::string message) {
  auto e = QuarnError::internal();
  e.message = std::move(message);
  return e;
}

// Decimal rule over the unscaled integer's decimal text.
// A scale past the type's own precision limit only comes from damaged
// schemas; rendering it would mean writing up to 2^31 zeros.
Status append_decimal(std::string& out, std::string digits, std::int32_t scale,
                      const arrow::DecimalType& type) {
  // Any type id other than DECIMAL128 is held to Decimal256's limit.
  const std::int32_t limit = type.id() == arrow::Type::DECIMAL128 ? arrow::Decimal128Type::kMaxPrecision
                                                                  : arrow::Decimal256Type::kMaxPrecision;
  if (scale < -limit || scale > limit) {
    auto e = QuarnError::invalid_argument();
    e.message = fmt::format("Decimal scale {} of {} is outside -{}..{}", scale, type.ToString(), limit, limit);
    return fail(std::move(e));
  }
  // A non-positive scale multiplies by a power of ten. Digits "12" with scale -2 give "1200".
  if (scale <= 0) {
    out += digits;
    // Zero stays "0": JSON numbers have no leading zeros.
    if (digits != "0") out.append(static_cast<std::size_t>(-static_cast<std::int64_t>(scale)), '0');
    return ok();
  }
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) {
    out.push_back('-');
    digits.erase(0, 1);
  }
  auto k = static_cast<std::size_t>(scale);
  // Pads so that at least one digit stays before the point. "5" with scale 3 becomes "0005", which
  // gives "0.005", and "-5" gives "-0.005".
  if (digits.size() <= k) digits.insert(0, k + 1 - digits.size(), '0');
  out.append(digits, 0, digits.size() - k);
  out.push_back('.');
  out.append(digits, digits.size() - k, k);
  return ok();
}

// True only when the field's metadata maps kTypeNameKey to kVariantTypeName. Such string values
// are then emitted as raw JSON rather than quoted.
bool is_variant(const arrow::Field& field) {
  const auto& md = field.metadata();
  if (!md) return false;
  int i = md->FindKey(std::string(kTypeNameKey));
  return i >= 0 && md->value(i) == kVariantTypeName;
}

// Shared by list, large list and fixed-size list, all of which expose value_offset and
// value_length into the values() child. child_field carries nested metadata, such as the variant
// marker, to each element.
template <class ListArrayT>
Status append_list(std::string& out, const ListArrayT& list, std::int64_t row,
                   const arrow::Field& child_field) {
  const auto& values = *list.values();
  auto begin = static_cast<std::int64_t>(list.value_offset(row));
  auto length = static_cast<std::int64_t>(list.value_length(row));
  out.push_back('[');
  for (std::int64_t i = 0; i < length; ++i) {
    if (i) out.push_back(',');
    QUARN_RETURN_IF_ERROR(to_json_text(out, values, begin + i, child_field));
  }
  out.push_back(']');
  return ok();
}

// JSON object keys must be strings, so each key is rendered and then coerced. Every entry is
// written in order, and duplicate keys are not merged.
Status append_map(std::string& out, const arrow::MapArray& map, std::int64_t row) {
  const auto& map_type = static_cast<const arrow::MapType&>(*map.type());
  const auto& entries = map_type.value_type();
  // The rest relies on exactly two fields: key first, value second.
  if (entries->id() != arrow::Type::STRUCT || entries->num_fields() != 2) {
    return fail(internal_error("Map entries field has unexpected shape: " + entries->ToString()));
  }
  const arrow::Field& key_field = *entries->field(0);
  const arrow::Field& value_field = *entries->field(1);
  const auto& keys = *map.keys();
  const auto& items = *map.items();
  auto begin = static_cast<std::int64_t>(map.value_offset(row));
  auto length = static_cast<std::int64_t>(map.value_length(row));
  out.push_back('{');
  // Reused across entries so each key rendering can use the same buffer again.
  std::string key_text;
  for (std::int64_t i = 0; i < length; ++i) {
    if (i) out.push_back(',');
    std::int64_t at = begin + i;
    // A null key becomes the string key "null".
    if (keys.IsNull(at)) {
      out += "\"null\"";
    } else {
      key_text.clear();
      QUARN_RETURN_IF_ERROR(to_json_text(key_text, keys, at, key_field));
      // An empty rendering, which only a variant string holding no text produces here, becomes the
      // empty-string key.
      if (key_text.empty()) {
        out += "\"\"";
      } else if (key_text.front() == '"') {
        out += key_text;
      } else if (key_text == "null") {
        double x = 0;
        bool is_float = true;
        if (keys.type_id() == arrow::Type::DOUBLE) {
          x = static_cast<const arrow::DoubleArray&>(keys).Value(at);
        } else if (keys.type_id() == arrow::Type::FLOAT) {
          x = static_cast<const arrow::FloatArray&>(keys).Value(at);
        } else {
          is_float = false;
        }
        if (!is_float) {
          out += "\"null\"";
        } else if (std::isnan(x)) {
          out += "\"NaN\"";
        } else {
          out += x < 0 ? "\"-Infinity\"" : "\"Infinity\"";
        }
      } else {
        // Numbers, booleans and nested objects are quoted as text, so integer key 5 becomes "5".
        write_json_string(out, key_text);
      }
    }
    out.push_back(':');
    QUARN_RETURN_IF_ERROR(to_json_text(out, items, at, value_field));
  }
  out.push_back('}');
  return ok();
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  util::append_json_string(out, text);
}

// Non-finite values become null, and zeros keep their sign. Everything else takes std::to_chars'
// shortest round-trip digits and is laid out as plain decimal for exponents -3..6, otherwise as
// "d.dddE<exp>".
void write_json_double(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the sign, so "+03" gives 3 and "-05" gives -5.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  auto n = static_cast<int>(digits.size());
  if (negative) out.push_back('-');
  // 1234.5 has digits "12345" and exponent 3, giving "1234.5". 100 has digits "1" and exponent 2,
  // giving "100.0". 0.001 has exponent -3, giving "0.001".
  if (exponent >= -3 && exponent <= 6) {
    if (exponent >= 0) {
      if (n > exponent + 1) {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent + 1));
      } else {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // 1e7 gives "1.0E7", and 1.5e-5 gives "1.5E-5".
  out.push_back(digits[0]);
  out.push_back('.');
  if (n == 1) {
    out.push_back('0');
  } else {
    out.append(digits, 1);
  }
  fmt::format_to(std::back_inserter(out), "E{}", exponent);
}

// Scaled to nanoseconds in i128, so even INT64_MAX seconds multiplies without overflow. Any array
// that is not a duration gives an internal error.
Result<std::string> duration_text(const arrow::Array& array, std::int64_t row) {
  if (array.type_id() != arrow::Type::DURATION) {
    return fail(internal_error("not a duration type: " + array.type()->ToString()));
  }
  const auto& type = static_cast<const arrow::DurationType&>(*array.type());
  i128 v = static_cast<const arrow::DurationArray&>(array).Value(row);
  switch (type.unit()) {
    case arrow::TimeUnit::SECOND: v *= kNanosPerSecond; break;
    case arrow::TimeUnit::MILLI: v *= 1'000'000; break;
    case arrow::TimeUnit::MICRO: v *= 1'000; break;
    case arrow::TimeUnit::NANO: break;
  }
  return time_span_text(v);
}

Result<std::string> interval_text(const arrow::Array& array, std::int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::INTERVAL_MONTHS:
      return year_month_text(static_cast<const arrow::MonthIntervalArray&>(array).Value(row));
    case arrow::Type::INTERVAL_DAY_TIME: {
      auto v = static_cast<const arrow::DayTimeIntervalArray&>(array).Value(row);
      // Both parts are converted to nanoseconds in 128 bits and summed, so mixed signs net out.
      return time_span_text(static_cast<i128>(v.days) * kNanosPerDay +
                            static_cast<i128>(v.milliseconds) * 1'000'000);
    }
    case arrow::Type::INTERVAL_MONTH_DAY_NANO: {
      auto v = static_cast<const arrow::MonthDayNanoIntervalArray&>(array).Value(row);
      // Months 14, days 1 and nanoseconds 0 give "1-2 1 00:00:00.000000000". Months 0 give only
      // the span, and a zero span gives only "1-2".
      std::string span = time_span_text(static_cast<i128>(v.days) * kNanosPerDay + v.nanoseconds);
      if (v.months == 0) return span;
      if (v.days == 0 && v.nanoseconds == 0) return year_month_text(v.months);
      // All three parts are shown: dropping the months would misstate the value.
      return year_month_text(v.months) + " " + span;
    }
    default:
      return fail(internal_error("not an interval type: " + array.type()->ToString()));
  }
}

Status to_json_text(std::string& out, const arrow::Array& array, std::int64_t row,
                    const arrow::Field& field) {
  // The null check comes first for every type, so per-type branches can read values
  // unconditionally.
  if (array.IsNull(row)) {
    out += "null";
    return ok();
  }
  switch (array.type_id()) {
    case arrow::Type::NA:
      out += "null";
      return ok();
    case arrow::Type::BOOL:
      out += static_cast<const arrow::BooleanArray&>(array).Value(row) ? "true" : "false";
      return ok();
// Each integer type prints its decimal value through fmt.
#define QUARN_INT_CASE(ID, ARRAY)                                                        \
  case arrow::Type::ID:                                                                  \
    fmt::format_to(std::back_inserter(out), "{}", static_cast<const arrow::ARRAY&>(array).Value(row)); \
    return ok();
      QUARN_INT_CASE(INT8, Int8Array)
      QUARN_INT_CASE(INT16, Int16Array)
      QUARN_INT_CASE(INT32, Int32Array)
      QUARN_INT_CASE(INT64, Int64Array)
      QUARN_INT_CASE(UINT8, UInt8Array)
      QUARN_INT_CASE(UINT16, UInt16Array)
      QUARN_INT_CASE(UINT32, UInt32Array)
      QUARN_INT_CASE(UINT64, UInt64Array)
#undef QUARN_INT_CASE
    case arrow::Type::FLOAT:
      // The float is widened to double, so digits are shortest for the widened value. 0.1f prints
      // as 0.10000000149011612.
      write_json_double(out, static_cast<const arrow::FloatArray&>(array).Value(row));
      return ok();
    case arrow::Type::DOUBLE:
      write_json_double(out, static_cast<const arrow::DoubleArray&>(array).Value(row));
      return ok();
    case arrow::Type::DECIMAL128: {
      const auto& a = static_cast<const arrow::Decimal128Array&>(array);
      const auto& t = static_cast<const arrow::Decimal128Type&>(*array.type());
      // ToIntegerString gives the unscaled integer, and append_decimal places the point from the
      // type's scale.
      return append_decimal(out, arrow::Decimal128(a.GetValue(row)).ToIntegerString(), t.scale(), t);
    }
    case arrow::Type::DECIMAL256: {
      const auto& a = static_cast<const arrow::Decimal256Array&>(array);
      const auto& t = static_cast<const arrow::Decimal256Type&>(*array.type());
      return append_decimal(out, arrow::Decimal256(a.GetValue(row)).ToIntegerString(), t.scale(), t);
    }
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: {
      std::string_view text = array.type_id() == arrow::Type::STRING
                                  ? static_cast<const arrow::StringArray&>(array).GetView(row)
                                  : static_cast<const arrow::LargeStringArray&>(array).GetView(row);
      if (is_variant(field)) {
        // Variant text is appended raw, so the text must already be valid JSON.
        out += text;
      } else {
        write_json_string(out, text);
      }
      return ok();
    }
    case arrow::Type::BINARY:
      // Binary values are base64-encoded and then quoted.
      write_json_string(out, arrow::util::base64_encode(
                                 static_cast<const arrow::BinaryArray&>(array).GetView(row)));
      return ok();
    case arrow::Type::LARGE_BINARY:
      write_json_string(out, arrow::util::base64_encode(
                                 static_cast<const arrow::LargeBinaryArray&>(array).GetView(row)));
      return ok();
    case arrow::Type::FIXED_SIZE_BINARY: {
      const auto* a = dynamic_cast<const arrow::FixedSizeBinaryArray*>(&array);
      // A failed downcast gives an internal error instead of undefined behavior.
      if (!a) return fail(internal_error("FixedSizeBinary downcast failed in json encoder"));
      write_json_string(out, arrow::util::base64_encode(a->GetView(row)));
      return ok();
    }
    case arrow::Type::DATE32: {
      std::int32_t v = static_cast<const arrow::Date32Array&>(array).Value(row);
      std::string text;
      // Date32 is already a day count, so the raw value doubles as the days.
      QUARN_RETURN_IF_ERROR(append_date_days(text, v, "Date32", v));
      write_json_string(out, text);
      return ok();
    }
    case arrow::Type::DATE64: {
      std::int64_t v = static_cast<const arrow::Date64Array&>(array).Value(row);
      std::string text;
      // Milliseconds are floored to days, so -1 ms falls on 1969-12-31 and any time of day is
      // dropped.
      QUARN_RETURN_IF_ERROR(append_date_days(text, floor_div(v, 86'400'000), "Date64", v));
      write_json_string(out, text);
      return ok();
    }
    case arrow::Type::TIMESTAMP: {
      const auto& t = static_cast<const arrow::TimestampType&>(*array.type());
      std::string text;
      // Only the unit is used. Any time zone on the type does not change the text.
      QUARN_RETURN_IF_ERROR(append_timestamp(
          text, static_cast<const arrow::TimestampArray&>(array).Value(row), t.unit()));
      write_json_string(out, text);
      return ok();
    }
    case arrow::Type::DURATION: {
      QUARN_ASSIGN_OR_RETURN(std::string text, duration_text(array, row));
      write_json_string(out, text);
      return ok();
    }
    case arrow::Type::INTERVAL_MONTHS:
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO: {
      QUARN_ASSIGN_OR_RETURN(std::string text, interval_text(array, row));
      write_json_string(out, text);
      return ok();
    }
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(array);
      return append_list(out, list, row, *list.list_type()->value_field());
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      return append_list(out, list, row, *list.list_type()->value_field());
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto* list = dynamic_cast<const arrow::FixedSizeListArray*>(&array);
      if (!list) return fail(internal_error("FixedSizeList downcast failed in json encoder"));
      return append_list(out, *list, row, *list->list_type()->value_field());
    }
    case arrow::Type::STRUCT: {
      const auto& s = static_cast<const arrow::StructArray&>(array);
      const auto& type = *s.struct_type();
      out.push_back('{');
      // Fields are written in schema order with escaped names. Duplicate field names are both
      // written.
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i) out.push_back(',');
        write_json_string(out, type.field(i)->name());
        out.push_back(':');
        // field(i) already carries the struct's offset, so `row` indexes it.
        QUARN_RETURN_IF_ERROR(to_json_text(out, *s.field(i), row, *type.field(i)));
      }
      out.push_back('}');
      return ok();
    }
    case arrow::Type::MAP:
      return append_map(out, static_cast<const arrow::MapArray&>(array), row);
    default:
      // Other types, such as unions, dictionaries and views, fail with invalid_argument.
      return fail(unsupported(*array.type()));
  }
}

}  // namespace quarn::reader::post_processor
