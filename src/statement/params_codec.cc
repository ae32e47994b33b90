/*
 * Turns a bound parameter, given as an SQL type name plus optional text, into a TypedValue, and a
 * TypedValue into the type name and text of an EncodedParameter. TypedValue::parse upper-cases the
 * type name and dispatches to per-type parsers (integers, floats, timestamps, DECIMAL, EWKT). Each
 * parser refuses malformed text with a QuarnError whose message names the type and the reason.
 * to_vesk_parameter visits the stored alternative with Encoder, which picks the wire type and
 * renders the text through float_text, datetime_text and decimal_type. Both directions are
 * stateless and need no order of calls.
 */
#include "statement/params_codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "util/date_time.h"
#include "util/text.h"

namespace quarn::statement {

namespace {

using namespace std::chrono_literals;

std::unexpected<QuarnError> refuse(std::string message) {
  return fail(QuarnError::create(std::move(message)));
}

// Only ASCII a to z are changed and other bytes pass through, so the length never changes;
// TypedValue::parse relies on this when it hands the original type name to parse_decimal.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Why an integer literal was refused; the texts are part of the messages.
enum class IntFailure { Empty, InvalidDigit, PosOverflow, NegOverflow };

// The return after the switch only covers a value outside the four enumerators.
std::string_view reason(IntFailure f) {
  switch (f) {
    case IntFailure::Empty: return "cannot parse integer from empty string";
    case IntFailure::InvalidDigit: return "invalid digit found in string";
    case IntFailure::PosOverflow: return "number too large to fit in target type";
    case IntFailure::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

// Integer syntax: one optional sign ("-" only for signed types), then ASCII
// digits and nothing else. Scans left to right and reports the first fault,
// so "999x" as an 8-bit value overflows before it reaches the "x".
template <class T>
std::expected<T, IntFailure> parse_integer(std::string_view s) {
  if (s.empty()) return std::unexpected(IntFailure::Empty);
  bool negative = false;
  std::size_t i = 0;
  // A "-" on an unsigned type is not taken as a sign, so the loop meets it as a non-digit and
  // reports InvalidDigit. A lone sign is also InvalidDigit (the check below), not Empty.
  if (s[0] == '+') {
    i = 1;
  } else if (s[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    i = 1;
  }
  if (i == s.size()) return std::unexpected(IntFailure::InvalidDigit);
  // Negative values are built by subtracting each digit, so the type's minimum fits: "-128" as
  // int8 runs 0, -1, -12, -120, -128 with no overflow, while a positive 128 would overflow.
  T acc = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::unexpected(IntFailure::InvalidDigit);
    const T digit = static_cast<T>(s[i] - '0');
    const IntFailure overflow = negative ? IntFailure::NegOverflow : IntFailure::PosOverflow;
    // For "300" as uint8 the steps are 3, then 30, and 30 * 10 overflows here, giving PosOverflow.
    if (__builtin_mul_overflow(acc, T{10}, &acc)) return std::unexpected(overflow);
    const bool wrapped = negative ? __builtin_sub_overflow(acc, digit, &acc)
                                  : __builtin_add_overflow(acc, digit, &acc);
    if (wrapped) return std::unexpected(overflow);
  }
  return acc;
}

template <class Variant, class T>
Result<TypedValue> integer_literal(std::string_view type, std::string_view value) {
  // `type` is the canonical name, so an INTEGER column's error reads "invalid INT literal ...",
  // e.g. "invalid TINYINT literal 200: number too large to fit in target type".
  auto parsed = parse_integer<T>(value);
  if (!parsed) return refuse(fmt::format("invalid {} literal {}: {}", type, value, reason(parsed.error())));
  return TypedValue(Variant{*parsed});
}


// Floating-point syntax: optional sign, digits with at most one point and at
// least one digit, optional exponent; or inf, infinity, nan in any case.
// Yields the value rounded to T, infinity for a magnitude too large for T and
// a signed zero for one too small; or the reason text.
template <class T>
std::expected<T, std::string_view> parse_float(std::string_view s) {
  constexpr std::string_view kInvalid = "invalid float literal";
  if (s.empty()) return std::unexpected("cannot parse float from empty string");
  const bool negative = s[0] == '-';
  std::string_view body = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  const T sign = negative ? T{-1} : T{1};
  if (util::iequals_ascii(body, "inf") || util::iequals_ascii(body, "infinity")) {
    return sign * std::numeric_limits<T>::infinity();
  }
  // The sign is ignored here, so "-nan" gives the same quiet NaN; float_literal refuses it anyway.
  if (util::iequals_ascii(body, "nan")) return std::numeric_limits<T>::quiet_NaN();

  std::size_t i = 0;
  std::size_t digits = 0;
  std::size_t int_len = 0;
  bool point = false;
  // Index (among all digits) of the first non-zero digit, used to tell
  // overflow from underflow.
  std::optional<std::size_t> first_nonzero;
  // This scan only checks the syntax and records digit positions for the out-of-range case;
  // std::from_chars does the conversion. "1." and ".5" pass, since only the count of digits
  // matters.
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '.') {
      if (point) return std::unexpected(kInvalid);
      point = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (c != '0' && !first_nonzero) first_nonzero = digits;
    ++digits;
    if (!point) ++int_len;
  }
  // A text with no digit, such as "." or "+", is refused here.
  if (digits == 0) return std::unexpected(kInvalid);
  long long exponent = 0;
  if (i < body.size()) {
    // After the mantissa, the only character accepted is an exponent marker.
    if (body[i] != 'e' && body[i] != 'E') return std::unexpected(kInvalid);
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    // An "e" with no digits after it, with or without a sign, is invalid.
    if (i == body.size()) return std::unexpected(kInvalid);
    for (; i < body.size(); ++i) {
      if (!is_digit(body[i])) return std::unexpected(kInvalid);
      // Saturate: anything this far out is already over- or underflow.
      exponent = std::min(exponent * 10 + (body[i] - '0'), 1'000'000'000LL);
    }
    if (exp_negative) exponent = -exponent;
  }

  // std::from_chars takes no leading "+".
  const std::string_view text = s[0] == '+' ? s.substr(1) : s;
  T out{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Success counts only when from_chars consumed the whole text.
  if (ec == std::errc() && ptr == text.data() + text.size()) return out;
  // An all-zero mantissa never lands here, since first_nonzero is empty and zero is representable.
  if (ec == std::errc::result_out_of_range && first_nonzero) {
    // Power of ten of the leading digit: at least 0 means the value is too
    // large, below 0 too small.
    const long long magnitude =
        static_cast<long long>(int_len) - 1 - static_cast<long long>(*first_nonzero) + exponent;
    // Traced for double: "1e400" has int_len 1, first_nonzero 0 and exponent 400, so magnitude 400
    // gives infinity. "0.001e-400" has int_len 1, first_nonzero 3 and exponent -400, so magnitude
    // -403 gives a signed zero.
    if (magnitude >= 0) return sign * std::numeric_limits<T>::infinity();
    return sign * T{0};
  }
  return std::unexpected(kInvalid);
}

template <class Variant, class T>
Result<TypedValue> float_literal(std::string_view type, std::string_view value) {
  // Overflow comes back as infinity and is refused by the next check, while underflow comes back
  // as zero and is accepted. For example, "-1e-50" as FLOAT binds -0.0.
  auto parsed = parse_float<T>(value);
  if (!parsed) return refuse(fmt::format("invalid {} literal {}: {}", type, value, parsed.error()));
  if (!std::isfinite(*parsed)) return refuse(fmt::format("non-finite {} literal {}", type, value));
  return TypedValue(Variant{*parsed});
}

// Shortest round-trip digits of `v` at its own width, in positional notation.
template <class T>
std::string float_text(T v) {
  // NaN and the infinities get fixed words, since the digit rewriting below assumes a scientific
  // form.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  // With no precision given, to_chars writes the shortest digits that round-trip at T's width. For
  // example, 123.45 gives "1.2345e+02": the digits are "12345", point is 3, and the result is
  // "123.45".
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view sci(buf.data(), res.ptr);  // "-d.ddde+XX"
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(i, e - i)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the point.
  const long long point = static_cast<long long>(exponent) + 1;
  const auto n = static_cast<long long>(digits.size());
  // Traces: 0.001 gives digits "1" and exponent -3, so point is -2 and the text is "0." plus two
  // zeros plus "1". 1.5e10 gives digits "15" and point 11, so nine zeros are appended.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}


// Moves `dt` by whole days until its time of day lies in [0, 24 h). Done in
// days, not one nanosecond count, which would overflow before year 1678.
DateTime normalized(DateTime dt) {
  constexpr std::chrono::nanoseconds kDay = std::chrono::hours{24};
  // Duration division truncates toward zero, so a negative time needs one more day back. A time of
  // -1 h gives 0 days with remainder -1 h, hence -1 day and 23:00 of the previous day; 25 h gives
  // 1 day and 01:00.
  auto days = dt.time_of_day / kDay;
  if (dt.time_of_day % kDay < 0ns) --days;
  if (days == 0) return dt;
  const std::chrono::sys_days day = std::chrono::sys_days{dt.date} + std::chrono::days{days};
  return DateTime{std::chrono::year_month_day{day}, dt.time_of_day - days * kDay};
}

// The three timestamp types share one rule: a text with a zone offset is
// converted to UTC and the offset dropped; a text without one is kept as
// written.
std::optional<DateTime> parse_timestamp(std::string_view text) {
  // The offset patterns are tried first. For example, 01:00 with offset +02:00 becomes -1 h, which
  // normalized turns into 23:00 of the previous day.
  for (std::string_view pattern : {"%Y-%m-%d%t%H:%M:%S%f%Z", "%Y-%m-%d %H:%M:%S%f%z"}) {
    if (auto s = util::scan_date_time(text, pattern)) {
      return normalized(DateTime{s->date, s->time_of_day - *s->offset});
    }
  }
  // Only after the offset patterns failed is a trailing "Z" stripped, so that text is kept as
  // written, which for a UTC marker is the same instant.
  if (text.ends_with('Z')) text.remove_suffix(1);
  // The first pattern that matches wins; each form with a fraction is tried before the same form
  // without one.
  for (std::string_view pattern : {"%Y-%m-%d %H:%M:%S%f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S%f",
                                   "%Y-%m-%dT%H:%M:%S"}) {
    if (auto s = util::scan_date_time(text, pattern)) return DateTime{s->date, s->time_of_day};
  }
  return std::nullopt;
}

// A text with a zone offset is converted to UTC, which can carry it out of
// the years a four-digit %Y holds: "0000-01-01T00:00:00+05:30" is 18:30 UTC
// on 31 December of year -1. Such a value is refused when bound rather than
// sent with a signed year that parse_timestamp (and the four-digit form the
// server is sent) does not read, so every timestamp text accepted here is
// encoded as a text accepted here.
bool in_four_digit_years(const DateTime& dt) {
  const int y = static_cast<int>(dt.date.year());
  return y >= 0 && y <= 9999;
}

// The value is normalized again so that a time of day outside [0, 24 h) still prints as a valid
// clock time.
std::string datetime_text(const DateTime& value, char separator, std::string_view suffix) {
  const DateTime dt = normalized(value);
  return fmt::format("{}{}{}{}", util::format_date(dt.date), separator, util::format_time_of_day(dt.time_of_day),
                     suffix);
}


// An optional sign, digits, optionally "." and digits, optionally an
// exponent with an optional sign and digits; nothing else.
bool is_decimal_literal(std::string_view v) {
  // Unlike parse_float, a digit is required on both sides of a point, so ".5" and "5." are
  // refused.
  std::size_t i = 0;
  auto run = [&] {
    const std::size_t start = i;
    while (i < v.size() && is_digit(v[i])) ++i;
    return i > start;
  };
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  if (!run()) return false;
  if (i < v.size() && v[i] == '.') {
    ++i;
    if (!run()) return false;
  }
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (!run()) return false;
  }
  return i == v.size();
}

// Reached only when the upper-cased name starts with "DECIMAL(", so `open` is always found. For
// example, "DECIMAL(10, 2)" splits into "10" and "2" after trimming, and "DECIMAL(10)" takes scale
// "0".
Result<TypedValue> parse_decimal(std::string_view type_name, std::string_view value) {
  const std::size_t open = type_name.find('(');
  const std::size_t close = type_name.rfind(')');
  if (close == std::string_view::npos) {
    return refuse(fmt::format("DECIMAL type missing closing paren: {}", type_name));
  }
  std::vector<std::string_view> parts;
  std::string_view list = type_name.substr(open + 1, close - open - 1);
  for (;;) {
    const std::size_t comma = list.find(',');
    parts.push_back(util::trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (parts.size() > 2) {
    return refuse(fmt::format("DECIMAL type must have one or two parameters: {}", type_name));
  }
  const std::string_view scale_text = parts.size() == 2 ? parts[1] : "0";
  // Precision is read as uint8 and scale as int8. So "300" is refused as too large before the
  // range check, a negative precision is an invalid digit, and a scale of -1 parses and is then
  // refused below. "DECIMAL()" yields one empty part and the Empty reason.
  const auto precision = parse_integer<std::uint8_t>(parts[0]);
  if (!precision) {
    return refuse(fmt::format("invalid DECIMAL precision {}: {}", type_name, reason(precision.error())));
  }
  const auto scale = parse_integer<std::int8_t>(scale_text);
  if (!scale) return refuse(fmt::format("invalid DECIMAL scale {}: {}", type_name, reason(scale.error())));
  if (*precision < 1 || *precision > 38) {
    return refuse(fmt::format("DECIMAL precision must be in 1..=38: {}", type_name));
  }
  if (*scale < 0 || *scale > *precision) {
    return refuse(fmt::format("DECIMAL scale must be in 0..=precision: {}", type_name));
  }
  if (!is_decimal_literal(value)) return refuse(fmt::format("invalid DECIMAL literal {}", value));
  // The literal is kept as written; decimal_type decides the type it is sent with.
  return TypedValue(TypedValue::Decimal{*precision, static_cast<std::uint8_t>(*scale), std::string(value)});
}

// The type name a decimal is sent with: the declared precision and scale,
// unless the literal has more fraction digits than the declared scale, in
// which case the literal's own digit count and scale.
std::string decimal_type(const TypedValue::Decimal& d) {
  // Trace: DECIMAL(5,1) with "12.345" gives int part "12" and fraction "345". needed_scale is 3,
  // int_digits 2 and p is max(5, 3) = 5, so the type sent is DECIMAL(5,3). With "1.5e-3",
  // needed_scale is 1 + 3 = 4 and p is 4, so the type is DECIMAL(4,4).
  const std::string declared =
      fmt::format("DECIMAL({},{})", unsigned{d.precision}, unsigned{d.scale});
  std::string_view digits = d.digits;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  std::string_view mantissa = digits;
  std::int64_t exponent = 0;
  if (const std::size_t e = digits.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = digits.substr(0, e);
    const auto parsed = parse_integer<std::int32_t>(digits.substr(e + 1));
    // An exponent that does not fit int32 leaves the declared type.
    if (!parsed) return declared;
    exponent = *parsed;
  }
  std::string_view int_part = mantissa;
  std::string_view frac_part;
  if (const std::size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    int_part = mantissa.substr(0, dot);
    frac_part = mantissa.substr(dot + 1);
  }
  const std::int64_t needed_scale = static_cast<std::int64_t>(frac_part.size()) - exponent;
  const std::int64_t s = std::max<std::int64_t>(needed_scale, 0);
  const std::size_t first_significant = int_part.find_first_not_of('0');
  const std::size_t int_digits =
      first_significant == std::string_view::npos ? 0 : int_part.size() - first_significant;
  std::int64_t p = std::max<std::int64_t>(static_cast<std::int64_t>(int_digits + frac_part.size()), s);
  // A scale or digit count past 38 falls back to the declared type.
  if (needed_scale > 38 || p > 38) return declared;
  // For "0", there are no significant digits and no fraction, so p would be 0; a DECIMAL needs at
  // least one digit.
  if (p == 0) p = 1;
  if (d.scale < s) return fmt::format("DECIMAL({},{})", p, s);
  return declared;
}


// Accepts the bare name or the name wrapped around parentheses. "GEOGRAPHY()" also passes, and
// parse_ewkt then refuses its empty SRID.
bool is_geospatial(std::string_view upper, std::string_view base) {
  if (upper == base) return true;
  return upper.size() > base.size() + 1 && upper.starts_with(base) && upper[base.size()] == '(' &&
         upper.ends_with(')');
}

// "ARRAY<INT>" and "ARRAY(...)" match, but a longer word such as "ARRAYS" does not.
bool is_compound(std::string_view upper) {
  for (std::string_view base : {"ARRAY", "MAP", "STRUCT"}) {
    if (upper == base) return true;
    if (upper.size() > base.size() && upper.starts_with(base) &&
        (upper[base.size()] == '(' || upper[base.size()] == '<')) {
      return true;
    }
  }
  return false;
}

}  // namespace

// `upper_type` is longer than `base` only in the parenthesized form that is_geospatial let
// through. For example, "GEOMETRY(4326)" yields inner "4326".
Result<Ewkt> parse_ewkt(std::string_view upper_type, std::string_view base, std::string_view value) {
  std::optional<std::int32_t> type_srid;
  if (upper_type.size() > base.size()) {
    // Between the "(" after the base name and the final ")".
    const std::string_view inner = upper_type.substr(base.size() + 1, upper_type.size() - base.size() - 2);
    const auto srid = parse_integer<std::int32_t>(util::trim(inner));
    if (!srid) return refuse(fmt::format("invalid {} SRID {}: {}", base, inner, reason(srid.error())));
    type_srid = *srid;
  }
  const std::string_view v = util::trim_start(value);
  std::optional<std::int32_t> value_srid;
  std::string_view body = v;
  // The "SRID=" prefix is matched case-insensitively. For example, "SRID=4326;POINT(1 2)" gives
  // value_srid 4326 and body "POINT(1 2)".
  if (v.size() >= 5 && util::iequals_ascii(v.substr(0, 5), "SRID=")) {
    const std::string_view rest = v.substr(5);
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) {
      return refuse(fmt::format("malformed EWKT: missing ';' after SRID prefix: {}", value));
    }
    const std::string_view srid_text = util::trim(rest.substr(0, semi));
    const auto srid = parse_integer<std::int32_t>(srid_text);
    if (!srid) return refuse(fmt::format("invalid EWKT SRID {}: {}", srid_text, reason(srid.error())));
    value_srid = *srid;
    body = util::trim_start(rest.substr(semi + 1));
  }
  // Emptiness is judged after trimming, but the body kept below only had leading space removed.
  if (util::trim(body).empty()) {
    return refuse(fmt::format("{} binding has empty WKT body (value: {})", base, value));
  }
  if (type_srid && value_srid && *type_srid != *value_srid) {
    return refuse(fmt::format("SRID mismatch: {} type-name says {} but value EWKT prefix says {}", base,
                              *type_srid, *value_srid));
  }
  // When both SRIDs are present they are equal here; otherwise whichever one is present is kept.
  return Ewkt{type_srid ? type_srid : value_srid, std::string(body)};
}

Result<TypedValue> TypedValue::parse(std::string_view sql_type, std::optional<std::string_view> value) {
  // A missing value is Null before the type name is looked at, so even an unsupported type name
  // binds a null.
  if (!value) return TypedValue(Null{});
  const std::string upper = ascii_upper(sql_type);
  const std::string_view v = *value;

  if (upper == "VOID") return TypedValue(Null{});
  if (upper == "BOOLEAN" || upper == "BOOL") {
    const std::string lower = util::ascii_lower(v);
    // "true", "false", "1" and "0" are accepted, compared after lower-casing the value.
    if (lower == "true" || lower == "1") return TypedValue(Boolean{true});
    if (lower == "false" || lower == "0") return TypedValue(Boolean{false});
    return refuse(fmt::format("invalid BOOLEAN literal: {}", v));
  }
  if (upper == "TINYINT") return integer_literal<TinyInt, std::int8_t>("TINYINT", v);
  if (upper == "SMALLINT") return integer_literal<SmallInt, std::int16_t>("SMALLINT", v);
  if (upper == "INT" || upper == "INTEGER") return integer_literal<Int, std::int32_t>("INT", v);
  if (upper == "BIGINT" || upper == "LONG") return integer_literal<BigInt, std::int64_t>("BIGINT", v);
  if (upper == "FLOAT") return float_literal<Float, float>("FLOAT", v);
  if (upper == "DOUBLE") return float_literal<Double, double>("DOUBLE", v);
  if (upper == "STRING" || upper == "VARCHAR" || upper == "CHAR") return TypedValue(String{std::string(v)});
  if (upper == "DATE") {
    const auto s = util::scan_date_time(v, "%Y-%m-%d");
    if (!s) return refuse(fmt::format("invalid DATE literal {}: {}", v, util::to_string(s.error())));
    return TypedValue(Date{s->date});
  }
  if (upper == "TIMESTAMP" || upper == "TIMESTAMP_NTZ" || upper == "TIMESTAMP_LTZ") {
    const auto dt = parse_timestamp(v);
    // TIMESTAMP_NTZ errors are reported under the name TIMESTAMP.
    const std::string_view shown = upper == "TIMESTAMP_LTZ" ? "TIMESTAMP_LTZ" : "TIMESTAMP";
    if (!dt) return refuse(fmt::format("invalid {} literal {}", shown, v));
    if (!in_four_digit_years(*dt)) {
      return refuse(fmt::format("invalid {} literal {}: in UTC it falls outside the years 0000 to 9999",
                                shown, v));
    }
    if (upper == "TIMESTAMP") return TypedValue(Timestamp{*dt});
    if (upper == "TIMESTAMP_NTZ") return TypedValue(TimestampNtz{*dt});
    return TypedValue(TimestampLtz{*dt});
  }
  // INTERVAL and VARIANT texts are kept without any check.
  if (upper == "INTERVAL") return TypedValue(Interval{std::string(v)});
  if (upper == "VARIANT") return TypedValue(Variant{std::string(v)});
  // The original spelling is passed on; its length matches `upper`, so the parenthesis positions
  // agree.
  if (upper.starts_with("DECIMAL(")) return parse_decimal(sql_type, v);
  if (is_geospatial(upper, "GEOGRAPHY")) {
    QUARN_ASSIGN_OR_RETURN(Ewkt g, parse_ewkt(upper, "GEOGRAPHY", v));
    return TypedValue(Geography{g.srid, std::move(g.wkt)});
  }
  if (is_geospatial(upper, "GEOMETRY")) {
    QUARN_ASSIGN_OR_RETURN(Ewkt g, parse_ewkt(upper, "GEOMETRY", v));
    return TypedValue(Geometry{g.srid, std::move(g.wkt)});
  }
  // BINARY is refused before the compound check, and any other name falls through to the generic
  // refusal.
  if (upper == "BINARY") return refuse("BINARY parameters are not supported by the VESK wire today");
  if (is_compound(upper)) return refuse("compound parameter types (ARRAY/MAP/STRUCT) are not yet supported");
  return refuse(fmt::format("unsupported parameter SQL type: {}", sql_type));
}

namespace {

// std::visit needs a call operator for every alternative of value_, so adding an alternative
// without one here fails to compile.
struct Encoder {
  using Out = Result<EncodedParameter>;
  static Out sent(std::string type, std::optional<std::string> value) {
    return EncodedParameter{std::move(type), std::move(value)};
  }
  // Widening to long long prints each integer width up to UInt as a plain decimal. UBigInt skips
  // this because values above the long long maximum would wrap.
  static std::string decimal(auto v) { return std::to_string(static_cast<long long>(v)); }

  // A null carries no type of its own and is sent as a STRING with no value.
  Out operator()(const TypedValue::Null&) const { return sent("STRING", std::nullopt); }
  Out operator()(const TypedValue::Boolean& v) const { return sent("BOOLEAN", v.value ? "true" : "false"); }
  Out operator()(const TypedValue::TinyInt& v) const { return sent("TINYINT", decimal(v.value)); }
  Out operator()(const TypedValue::SmallInt& v) const { return sent("SMALLINT", decimal(v.value)); }
  Out operator()(const TypedValue::Int& v) const { return sent("INT", decimal(v.value)); }
  Out operator()(const TypedValue::BigInt& v) const { return sent("BIGINT", decimal(v.value)); }
  // Unsigned values go out as the next wider signed type; UBigInt has none
  // and is sent as BIGINT with its full unsigned text.
  Out operator()(const TypedValue::UTinyInt& v) const { return sent("SMALLINT", decimal(v.value)); }
  Out operator()(const TypedValue::USmallInt& v) const { return sent("INT", decimal(v.value)); }
  Out operator()(const TypedValue::UInt& v) const { return sent("BIGINT", decimal(v.value)); }
  Out operator()(const TypedValue::UBigInt& v) const { return sent("BIGINT", std::to_string(v.value)); }
  // Float text is positional, with no exponent: 1e20 is sent as "100000000000000000000".
  Out operator()(const TypedValue::Float& v) const { return sent("FLOAT", float_text(v.value)); }
  Out operator()(const TypedValue::Double& v) const { return sent("DOUBLE", float_text(v.value)); }
  Out operator()(const TypedValue::String& v) const { return sent("STRING", v.value); }
  Out operator()(const TypedValue::Binary&) const {
    return refuse(
        "TypedValue::Binary cannot currently be bound through VESK's parameters array (server-side "
        "limitation; the BINARY type itself works everywhere else \u2014 `X'cafe'` literals, CAST(... AS "
        "BINARY), BINARY result columns). Workaround: hex-encode the bytes, bind them as "
        "TypedValue::String, and wrap the marker with unhex(?) in your SQL (e.g. `INSERT INTO t VALUES "
        "(unhex(?))`).");
  }
  // The type may be wider than declared when the literal has more fraction digits than the
  // declared scale.
  Out operator()(const TypedValue::Decimal& v) const { return sent(decimal_type(v), v.digits); }
  Out operator()(const TypedValue::Date& v) const { return sent("DATE", util::format_date(v.value)); }
  Out operator()(const TypedValue::Timestamp& v) const {
    return sent("TIMESTAMP", datetime_text(v.value, ' ', ""));
  }
  Out operator()(const TypedValue::TimestampNtz& v) const {
    return sent("TIMESTAMP_NTZ", datetime_text(v.value, ' ', ""));
  }
  Out operator()(const TypedValue::TimestampLtz& v) const {
    // Only LTZ uses the "T" separator and the trailing "Z"; the other two timestamp types use a
    // space and no suffix.
    return sent("TIMESTAMP_LTZ", datetime_text(v.value, 'T', "Z"));
  }
  Out operator()(const TypedValue::Interval& v) const { return sent("INTERVAL", v.value); }
  // VARIANT text is sent as a STRING, unchanged.
  Out operator()(const TypedValue::Variant& v) const { return sent("STRING", v.value); }
  // The SRID is not sent: the server takes geospatial values as WKT text.
  Out operator()(const TypedValue::Geography& v) const { return sent("STRING", v.wkt); }
  Out operator()(const TypedValue::Geometry& v) const { return sent("STRING", v.wkt); }
};

}  // namespace

Result<EncodedParameter> TypedValue::to_vesk_parameter() const { return std::visit(Encoder{}, value_); }

}  // namespace quarn::statement
