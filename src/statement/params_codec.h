// Typed statement-parameter values and their codec.
//
// A `TypedValue` is one parameter value together with its SQL type. It is
// made either directly (the C interface builds Null, Boolean, BigInt, Double
// and String values) or by `TypedValue::parse` from an SQL type name and a
// value text (the Python module's string bindings), which checks the literal
// at bind time so a bad value fails before anything is sent. The `StatementSpec`
// encodes each value with `TypedValue::to_vesk_parameter` into
// the wire pair {type name, value text}.
//
// Everything here is pure: no I/O, no shared state. Values are plain data and
// may be copied and moved between threads freely. Every failure is a
// `QuarnError` of kind InvalidArgument, not retryable, carrying a message
// only; messages echo the caller's type name and value text unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/rest_records.h"
#include "quarn_error.h"

namespace quarn::statement {

// One parameter as the execute request body carries it: the REST client's
// wire record (written with "name" and "ordinal" only when present, "type"
// and "value" always, a JSON null for an absent value).
using StatementParameter = client::StatementParameter;

// The encoded form of one value: the SQL type name sent on the wire and the
// value text, absent for SQL NULL.
struct EncodedParameter {
  std::string type;
  std::optional<std::string> value;

  bool operator==(const EncodedParameter&) const = default;
};

// A calendar date and a time of day without a zone, nanosecond resolution.
// Kept as separate fields rather than one count of nanoseconds so that the
// whole range of four-digit years is representable.
// Invariant for values made by the parser: `date` is a valid date with a
// year in 0..9999 and `time_of_day` lies in [0, 24 h). Directly built values
// are written field by field as they are.
struct DateTime {
  std::chrono::year_month_day date;
  std::chrono::nanoseconds time_of_day{0};

  bool operator==(const DateTime&) const = default;
};

class TypedValue {
 public:
  // The 23 variants, in the order of their positions (`index()`).
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Boolean {
    bool value;
    bool operator==(const Boolean&) const = default;
  };
  struct TinyInt {
    std::int8_t value;
    bool operator==(const TinyInt&) const = default;
  };
  struct SmallInt {
    std::int16_t value;
    bool operator==(const SmallInt&) const = default;
  };
  struct Int {
    std::int32_t value;
    bool operator==(const Int&) const = default;
  };
  struct BigInt {
    std::int64_t value;
    bool operator==(const BigInt&) const = default;
  };
  struct UTinyInt {
    std::uint8_t value;
    bool operator==(const UTinyInt&) const = default;
  };
  struct USmallInt {
    std::uint16_t value;
    bool operator==(const USmallInt&) const = default;
  };
  struct UInt {
    std::uint32_t value;
    bool operator==(const UInt&) const = default;
  };
  struct UBigInt {
    std::uint64_t value;
    bool operator==(const UBigInt&) const = default;
  };
  struct Float {
    float value;
    bool operator==(const Float&) const = default;
  };
  struct Double {
    double value;
    bool operator==(const Double&) const = default;
  };
  struct String {
    std::string value;
    bool operator==(const String&) const = default;
  };
  struct Binary {
    std::vector<std::uint8_t> value;
    bool operator==(const Binary&) const = default;
  };
  // `digits` is the literal exactly as given; the parser checks its syntax
  // but not its digit count against precision or scale.
  struct Decimal {
    std::uint8_t precision;
    std::uint8_t scale;
    std::string digits;
    bool operator==(const Decimal&) const = default;
  };
  struct Date {
    std::chrono::year_month_day value;
    bool operator==(const Date&) const = default;
  };
  struct Timestamp {
    DateTime value;
    bool operator==(const Timestamp&) const = default;
  };
  struct TimestampNtz {
    DateTime value;
    bool operator==(const TimestampNtz&) const = default;
  };
  // An instant, held as its UTC date and time.
  struct TimestampLtz {
    DateTime value;
    bool operator==(const TimestampLtz&) const = default;
  };
  struct Interval {
    std::string value;
    bool operator==(const Interval&) const = default;
  };
  struct Variant {
    std::string value;
    bool operator==(const Variant&) const = default;
  };
  struct Geography {
    std::optional<std::int32_t> srid;
    std::string wkt;
    bool operator==(const Geography&) const = default;
  };
  struct Geometry {
    std::optional<std::int32_t> srid;
    std::string wkt;
    bool operator==(const Geometry&) const = default;
  };

  using Value = std::variant<Null, Boolean, TinyInt, SmallInt, Int, BigInt, UTinyInt, USmallInt,
                             UInt, UBigInt, Float, Double, String, Binary, Decimal, Date, Timestamp,
                             TimestampNtz, TimestampLtz, Interval, Variant, Geography, Geometry>;

  TypedValue() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, TypedValue>)
  TypedValue(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  const Value& value() const noexcept { return value_; }
  std::size_t index() const noexcept { return value_.index(); }
  bool operator==(const TypedValue&) const = default;

  // Parses an SQL type name (ASCII letters in any case, not trimmed) and a
  // value text (absent = SQL NULL, whatever the type name). Produces every
  // variant except the unsigned integers and Binary.
  [[nodiscard]] static Result<TypedValue> parse(std::string_view sql_type,
                                                std::optional<std::string_view> value);

  // The wire type name and value text. Fails only for Binary, which the
  // statement API cannot carry.
  [[nodiscard]] Result<EncodedParameter> to_vesk_parameter() const;

 private:
  Value value_;
};

// The SRID and WKT body of a geospatial binding. `upper_type` is the
// upper-cased type name, `base` "GEOGRAPHY" or "GEOMETRY".
struct Ewkt {
  std::optional<std::int32_t> srid;
  std::string wkt;
};
[[nodiscard]] Result<Ewkt> parse_ewkt(std::string_view upper_type, std::string_view base,
                                      std::string_view value);

}  // namespace quarn::statement
