/*
 * Tests for to_json_text, duration_text and interval_text, which turn one row of an Arrow array
 * into JSON text or an interval/duration string. The helpers build arrays from JSON literals, or
 * from builders where a literal cannot express the value. render wraps to_json_text so every case
 * goes through the same entry point. Each test is a table of cases, and SCOPED_TRACE names the
 * failing case. The tests cover accepted forms, refusals (InvalidArgument, not retryable, checked
 * by message prefix), extreme temporal values alone and inside lists, and struct slicing offsets.
 */
#include "reader/post_processor/json.h"

#include <cmath>
#include <limits>

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

namespace quarn::reader::post_processor {
namespace {

// A malformed literal throws with Arrow's status text, so a bad test table fails loudly instead of
// yielding a null array.
std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto r = arrow::json::ArrayFromJSONString(type, json);
  if (!r.ok()) throw std::runtime_error(r.status().ToString());
  return *r;
}

// Appends into an empty string and returns it; any error from to_json_text is passed up unchanged
// through QUARN_RETURN_IF_ERROR.
Result<std::string> render(const arrow::Array& array, std::int64_t row,
                           std::shared_ptr<arrow::Field> field = nullptr) {
  // The default field has no metadata, so field metadata only affects the result when a case
  // passes its own field, as the variant cases do.
  if (!field) field = arrow::field("c", array.type());
  std::string out;
  QUARN_RETURN_IF_ERROR(to_json_text(out, array, row, *field));
  return out;
}

// Uses a builder because NaN and infinities cannot be written as JSON literals. The append status
// is discarded, and ValueOrDie aborts if Finish fails.
std::shared_ptr<arrow::Array> doubles(std::vector<double> values) {
  arrow::DoubleBuilder b;
  (void)b.AppendValues(values);
  return b.Finish().ValueOrDie();
}

// One unscaled value under any scale, which the JSON loader refuses to build.
std::shared_ptr<arrow::Array> decimal_with_scale(std::shared_ptr<arrow::DataType> type, int unscaled = 1) {
  auto b = arrow::MakeBuilder(type).ValueOrDie();
  // Any type other than decimal128 is cast to a Decimal256Builder, so callers pass only the two
  // decimal types.
  if (type->id() == arrow::Type::DECIMAL128) {
    (void)static_cast<arrow::Decimal128Builder&>(*b).Append(arrow::Decimal128(unscaled));
  } else {
    (void)static_cast<arrow::Decimal256Builder&>(*b).Append(arrow::Decimal256(unscaled));
  }
  return b->Finish().ValueOrDie();
}

// Builds one map row whose four entries all sit under offsets [0, 4]. The keys NaN, -inf, +inf and
// 1.5 come from doubles because JSON literals cannot hold them. As keys these render as the
// strings "NaN", "-Infinity" and "Infinity", whereas the same values as plain floats render as
// null.
std::shared_ptr<arrow::Array> float_key_map() {
  auto keys = doubles({std::nan(""), -INFINITY, INFINITY, 1.5});
  auto items = from_json(arrow::int32(), "[1, 2, 3, 4]");
  auto offsets = from_json(arrow::int32(), "[0, 4]");
  return arrow::MapArray::FromArrays(offsets, keys, items).ValueOrDie();
}

// Adds quotes without escaping, so it is only used for expected text that has no quotes or
// backslashes.
std::string q(std::string s) { return "\"" + s + "\""; }

// Float output switches to exponent form below 1e-3 and at 1e7 or above. For example, 0.001 gives
// "0.001" but 0.0001 gives "1.0E-4", and 9999999 gives "9999999.0" but 1e7 gives "1.0E7". Whole
// numbers keep ".0". A float32 0.1 is widened to double before printing, so it shows
// 0.10000000149011612. Binary and fixed size binary are base64, so "abc" becomes "YWJj".
TEST(JsonText, RendersValues) {
  // With this metadata value the utf8 text is embedded as raw JSON. The lower-case variant below
  // is escaped as a plain string, so the match on "VARIANT" is case-sensitive.
  auto variant = arrow::field("v", arrow::utf8(), true, arrow::key_value_metadata({"vantrel.type_name"}, {"VARIANT"}));
  auto variant_lower =
      arrow::field("v", arrow::utf8(), true, arrow::key_value_metadata({"vantrel.type_name"}, {"variant"}));
  auto map_int_str = arrow::map(arrow::int32(), arrow::utf8());
  auto map_list_key = arrow::map(arrow::list(arrow::int32()), arrow::int32());
  // A null field makes render build its default field.
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> array;
    std::int64_t row;
    std::string want;
    std::shared_ptr<arrow::Field> field = nullptr;
  } cases[] = {
      {"null int", from_json(arrow::int32(), "[null]"), 0, "null"},
      {"null type", from_json(arrow::null(), "[null]"), 0, "null"},
      {"bool", from_json(arrow::boolean(), "[true, false]"), 1, "false"},
      {"int8 negative", from_json(arrow::int8(), "[-128]"), 0, "-128"},
      {"uint64 max", from_json(arrow::uint64(), "[18446744073709551615]"), 0, "18446744073709551615"},
      {"list of int32", from_json(arrow::list(arrow::int32()), "[[1, null, 3]]"), 0, "[1,null,3]"},
      {"empty list", from_json(arrow::list(arrow::int32()), "[[]]"), 0, "[]"},
      {"large list", from_json(arrow::large_list(arrow::utf8()), "[[\"a\"], [\"b\", \"c\"]]"), 1, R"(["b","c"])"},
      {"fixed size list", from_json(arrow::fixed_size_list(arrow::int16(), 2), "[[1, 2], [3, 4]]"), 1, "[3,4]"},
      {"struct", from_json(arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())}),
                           R"([{"a": 1, "b": "x"}])"),
       0, R"({"a":1,"b":"x"})"},
      {"struct with null member",
       from_json(arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())}),
                 R"([{"a": null, "b": "x"}])"),
       0, R"({"a":null,"b":"x"})"},
      {"struct without fields", from_json(arrow::struct_({}), "[{}]"), 0, "{}"},
      {"map int keys", from_json(map_int_str, R"([[[1, "a"], [2, null]]])"), 0, R"({"1":"a","2":null})"},
      {"map duplicate keys kept", from_json(map_int_str, R"([[[1, "a"], [1, "b"]]])"), 0, R"({"1":"a","1":"b"})"},
      {"empty map", from_json(map_int_str, "[[]]"), 0, "{}"},
      {"map float keys", float_key_map(), 0,
       R"({"NaN":1,"-Infinity":2,"Infinity":3,"1.5":4})"},
      {"map list key", from_json(map_list_key, "[[[[1, 2], 7]]]"), 0, R"({"[1,2]":7})"},
      {"map string key", from_json(arrow::map(arrow::utf8(), arrow::int32()), R"([[["k\"", 1], ["", 2]]])"), 0,
       R"({"k\"":1,"":2})"},
      {"float64 100", from_json(arrow::float64(), "[100]"), 0, "100.0"},
      {"float64 0.5", from_json(arrow::float64(), "[0.5]"), 0, "0.5"},
      {"float64 0.001", from_json(arrow::float64(), "[0.001]"), 0, "0.001"},
      {"float64 0.0001", from_json(arrow::float64(), "[0.0001]"), 0, "1.0E-4"},
      {"float64 0.00015", from_json(arrow::float64(), "[0.00015]"), 0, "1.5E-4"},
      {"float64 1e7", from_json(arrow::float64(), "[1e7]"), 0, "1.0E7"},
      {"float64 -2.5e10", from_json(arrow::float64(), "[-2.5e10]"), 0, "-2.5E10"},
      {"float64 9999999", from_json(arrow::float64(), "[9999999]"), 0, "9999999.0"},
      {"float64 31.4", from_json(arrow::float64(), "[31.4]"), 0, "31.4"},
      {"float64 -0.0", from_json(arrow::float64(), "[-0.0]"), 0, "-0.0"},
      {"float64 NaN", doubles({std::nan("")}), 0, "null"},
      {"float64 -inf", doubles({-INFINITY}), 0, "null"},
      {"float32 0.1", from_json(arrow::float32(), "[0.1]"), 0, "0.10000000149011612"},
      {"decimal 0.005", from_json(arrow::decimal128(10, 3), "[\"0.005\"]"), 0, "0.005"},
      {"decimal -1.50", from_json(arrow::decimal128(10, 2), "[\"-1.50\"]"), 0, "-1.50"},
      {"decimal 123.45", from_json(arrow::decimal128(10, 2), "[\"123.45\"]"), 0, "123.45"},
      {"decimal negative scale", decimal_with_scale(arrow::decimal128(10, -3), 12), 0, "12000"},
      {"decimal zero negative scale", decimal_with_scale(arrow::decimal256(40, -5), 0), 0, "0"},
      {"decimal256", from_json(arrow::decimal256(40, 3), "[\"0.005\"]"), 0, "0.005"},
      {"string escapes", from_json(arrow::utf8(), "[\"q\\\"t\\tu\\u0001/é\\\\\\b\\f\\n\\r\"]"), 0,
       "\"q\\\"t\\tu\\u0001/é\\\\\\b\\f\\n\\r\""},
      {"large string", from_json(arrow::large_utf8(), "[\"x\"]"), 0, q("x")},
      {"variant embedded", from_json(arrow::utf8(), R"(["{\"a\":1}"])"), 0, R"({"a":1})", variant},
      {"variant lower case is text", from_json(arrow::utf8(), R"(["{\"a\":1}"])"), 0, R"("{\"a\":1}")",
       variant_lower},
      {"binary", from_json(arrow::binary(), "[\"abc\"]"), 0, q("YWJj")},
      {"fixed size binary", from_json(arrow::fixed_size_binary(3), "[\"abc\"]"), 0, q("YWJj")},
      {"date32 epoch", from_json(arrow::date32(), "[0]"), 0, q("1970-01-01")},
      {"date32 before 1 AD", from_json(arrow::date32(), "[-719529]"), 0, q("-0001-12-31")},
      {"date32 year 10000", from_json(arrow::date32(), "[2932897]"), 0, q("+10000-01-01")},
      {"date64", from_json(arrow::date64(), "[86400000]"), 0, q("1970-01-02")},
      {"timestamp ns", from_json(arrow::timestamp(arrow::TimeUnit::NANO), "[1500000000]"), 0,
       q("1970-01-01 00:00:01.500")},
      {"timestamp with zone", from_json(arrow::timestamp(arrow::TimeUnit::NANO, "Asia/Tokyo"), "[1500000000]"), 0,
       q("1970-01-01 00:00:01.500")},
      {"timestamp us fraction", from_json(arrow::timestamp(arrow::TimeUnit::MICRO), "[1000001]"), 0,
       q("1970-01-01 00:00:01.000001")},
      {"timestamp ns fraction", from_json(arrow::timestamp(arrow::TimeUnit::NANO), "[1]"), 0,
       q("1970-01-01 00:00:00.000000001")},
      {"timestamp before epoch", from_json(arrow::timestamp(arrow::TimeUnit::MILLI), "[-1]"), 0,
       q("1969-12-31 23:59:59.999")},
      {"timestamp seconds", from_json(arrow::timestamp(arrow::TimeUnit::SECOND), "[951782400]"), 0,
       q("2000-02-29 00:00:00")},
      {"duration -1 ms", from_json(arrow::duration(arrow::TimeUnit::MILLI), "[-1]"), 0,
       q("-0 00:00:00.001000000")},
      {"year-month interval", from_json(arrow::month_interval(), "[-14]"), 0, q("-1-2")},
      {"list of durations", from_json(arrow::list(arrow::duration(arrow::TimeUnit::SECOND)), "[[90061]]"), 0,
       R"(["1 01:01:01.000000000"])"},
      {"null time64 member", from_json(arrow::list(arrow::time64(arrow::TimeUnit::NANO)), "[[null]]"), 0, "[null]"},
      {"empty list of unsupported", from_json(arrow::list(arrow::time64(arrow::TimeUnit::NANO)), "[[]]"), 0, "[]"},
  };
  // ASSERT_TRUE returns from the whole test, so the first case that errors hides any later cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = render(*c.array, c.row, c.field);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

// Refusals come from nested members too: a time32 inside a list is refused with the member's type
// name. Decimal scales outside the accepted range are refused before any digits are written.
TEST(JsonText, RefusesUnsupportedAndOutOfRangeValues) {
  // A dictionary array with int8 indices over a one-string dictionary; the renderer refuses the
  // dictionary type rather than decoding it.
  auto dict = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()),
                                                 from_json(arrow::int8(), "[0]"), from_json(arrow::utf8(), "[\"a\"]"))
                  .ValueOrDie();
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> array;
    ErrorKind kind;
    std::string message_start;
  } cases[] = {
      {"time64", from_json(arrow::time64(arrow::TimeUnit::NANO), "[1]"), ErrorKind::InvalidArgument,
       "JSON stringification not implemented for Arrow type time64"},
      {"dictionary member", from_json(arrow::list(arrow::time32(arrow::TimeUnit::SECOND)), "[[1]]"),
       ErrorKind::InvalidArgument, "JSON stringification not implemented for Arrow type time32"},
      {"dictionary", dict, ErrorKind::InvalidArgument, "JSON stringification not implemented for Arrow type dictionary"},
      {"float16", from_json(arrow::float16(), "[1]"), ErrorKind::InvalidArgument,
       "JSON stringification not implemented for Arrow type halffloat"},
      {"timestamp past year 262142", from_json(arrow::timestamp(arrow::TimeUnit::SECOND), "[9000000000000]"),
       ErrorKind::InvalidArgument, "Timestamp value 9000000000000 is outside the representable date range"},
      {"date32 past year 262142", from_json(arrow::date32(), "[2147483647]"), ErrorKind::InvalidArgument,
       "Date32 value 2147483647 is outside"},
      // Damaged schemas: rendering these scales would write up to 2^31 zeros.
      {"decimal128 scale past 38", decimal_with_scale(arrow::decimal128(10, 39)), ErrorKind::InvalidArgument,
       "Decimal scale 39 of decimal128(10, 39) is outside -38..38"},
      {"decimal128 scale INT32_MIN", decimal_with_scale(arrow::decimal128(10, INT32_MIN)),
       ErrorKind::InvalidArgument, "Decimal scale -2147483648 "},
      {"decimal256 scale past 76", decimal_with_scale(arrow::decimal256(40, INT32_MAX)),
       ErrorKind::InvalidArgument, "Decimal scale 2147483647 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = render(*c.array, 0);
    // On an unexpected success, the rendered text is printed.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_FALSE(got.error().retryable);
    // Messages are matched by prefix, so only the leading part of each message in the table is
    // fixed.
    EXPECT_TRUE(got.error().message.starts_with(c.message_start)) << got.error().message;
  }
}

// Calls the text functions directly, so output is unquoted. Durations and day-time parts print as
// "D HH:MM:SS" with nine fraction digits, and the sign applies to the whole value, so -1 ms gives
// "-0 00:00:00.001000000". Year-month prints "Y-M", so -14 months gives "-1-2". Day-time [1,
// -1000] is one day minus one second, giving "0 23:59:59.000000000". Month-day-nano uses the
// year-month form when only months are set, the day form when there are no months, and both joined
// by a space otherwise.
TEST(JsonText, IntervalAndDurationTextForms) {
  auto mdn = arrow::month_day_nano_interval();
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> array;
    std::string want;
  } cases[] = {
      {"duration 90061.5 s", from_json(arrow::duration(arrow::TimeUnit::MILLI), "[90061500]"), "1 01:01:01.500000000"},
      {"duration zero", from_json(arrow::duration(arrow::TimeUnit::NANO), "[0]"), "0 00:00:00.000000000"},
      {"duration -1 ms", from_json(arrow::duration(arrow::TimeUnit::MILLI), "[-1]"), "-0 00:00:00.001000000"},
      {"duration seconds min", from_json(arrow::duration(arrow::TimeUnit::SECOND), "[-9223372036854775808]"),
       "-106751991167300 15:30:08.000000000"},
      {"year-month 14", from_json(arrow::month_interval(), "[14]"), "1-2"},
      {"year-month -14", from_json(arrow::month_interval(), "[-14]"), "-1-2"},
      {"year-month 0", from_json(arrow::month_interval(), "[0]"), "0-0"},
      {"day-time 1 day -1000 ms", from_json(arrow::day_time_interval(), "[[1, -1000]]"), "0 23:59:59.000000000"},
      {"month-day-nano months only", from_json(mdn, "[[14, 0, 0]]"), "1-2"},
      {"month-day-nano days and nanos", from_json(mdn, "[[0, 2, 1500000000]]"), "2 00:00:01.500000000"},
      // All three parts set: the months are shown, not dropped.
      {"month-day-nano all parts", from_json(mdn, "[[1, 2, 0]]"), "0-1 2 00:00:00.000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only DURATION goes to duration_text; every other type, including the int32 probe below, goes
    // to interval_text.
    auto got = c.array->type_id() == arrow::Type::DURATION ? duration_text(*c.array, 0) : interval_text(*c.array, 0);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
  // Passing a non-temporal array is reported as Internal rather than InvalidArgument, and the
  // message names the actual type.
  auto ints = from_json(arrow::int32(), "[1]");
  auto d = duration_text(*ints, 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::Internal);
  EXPECT_EQ(d.error().message, "not a duration type: int32");
  auto i = interval_text(*ints, 0);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message, "not an interval type: int32");
}

// Values at the ends of their types, alone and inside a list: each renders
// or is refused as out of range; none may overflow on the way.
TEST(JsonText, TemporalExtremes) {
  // The int64 ends. Only nanosecond timestamps and durations of every unit render at these values;
  // coarser timestamps and date64 are refused.
  constexpr const char* kMin = "[-9223372036854775808]";
  constexpr const char* kMax = "[9223372036854775807]";
  // The nanosecond timestamp range is 1677-09-21 to 2262-04-11.
  auto ts = [](arrow::TimeUnit::type unit) { return arrow::timestamp(unit); };
  auto dur = [](arrow::TimeUnit::type unit) { return arrow::duration(unit); };
  using U = arrow::TimeUnit;
  struct Case {
    const char* name;
    std::shared_ptr<arrow::DataType> type;
    const char* values;
    std::string want;  // rendered text, or the start of the refusal
    bool refused = false;
  } cases[] = {
      {"timestamp[s] min", ts(U::SECOND), kMin, "Timestamp value -9223372036854775808 is outside", true},
      {"timestamp[s] max", ts(U::SECOND), kMax, "Timestamp value 9223372036854775807 is outside", true},
      {"timestamp[ms] min", ts(U::MILLI), kMin, "Timestamp value -9223372036854775808 is outside", true},
      {"timestamp[ms] max", ts(U::MILLI), kMax, "Timestamp value 9223372036854775807 is outside", true},
      {"timestamp[us] min", ts(U::MICRO), kMin, "Timestamp value -9223372036854775808 is outside", true},
      {"timestamp[us] max", ts(U::MICRO), kMax, "Timestamp value 9223372036854775807 is outside", true},
      {"timestamp[ns] min", ts(U::NANO), kMin, q("1677-09-21 00:12:43.145224192")},
      {"timestamp[ns] max", ts(U::NANO), kMax, q("2262-04-11 23:47:16.854775807")},
      {"date64 min", arrow::date64(), kMin, "Date64 value -9223372036854775808 is outside", true},
      {"date64 max", arrow::date64(), kMax, "Date64 value 9223372036854775807 is outside", true},
      {"date32 min", arrow::date32(), "[-2147483648]", "Date32 value -2147483648 is outside", true},
      {"duration[s] max", dur(U::SECOND), kMax, q("106751991167300 15:30:07.000000000")},
      {"duration[ms] min", dur(U::MILLI), kMin, q("-106751991167 07:12:55.808000000")},
      {"duration[ns] min", dur(U::NANO), kMin, q("-106751 23:47:16.854775808")},
      {"day-time interval min", arrow::day_time_interval(), "[[-2147483648, -2147483648]]",
       q("-2147483672 20:31:23.648000000")},
      {"month-day-nano interval min", arrow::month_day_nano_interval(),
       "[[-2147483648, -2147483648, -9223372036854775808]]",
       q("-178956970-8 -2147590399 23:47:16.854775808")},
  };
  for (const auto& c : cases) {
    // Each case is run both alone and as the single member of a one-row list. The nested path must
    // render the same text in brackets, or give the same refusal prefix.
    for (bool in_list : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_list ? " in a list" : ""));
      // Wrapping the values literal in brackets turns the single value into a one-element list
      // row.
      auto array = in_list ? from_json(arrow::list(c.type), std::string("[") + c.values + "]")
                           : from_json(c.type, c.values);
      auto got = render(*array, 0);
      if (c.refused) {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().kind, ErrorKind::InvalidArgument);
        EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
      } else {
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, in_list ? "[" + c.want + "]" : c.want);
      }
    }
  }
}

// After Slice(1) the struct has offset 1 while its child array is not sliced. Row 0 must therefore
// read child index 1, giving {"a":2}. Row 1 is the struct's own null and must render as null
// regardless of the child.
TEST(JsonText, StructMembersHonourTheStructOffset) {
  auto array = from_json(arrow::struct_({arrow::field("a", arrow::int32())}), R"([{"a": 1}, {"a": 2}, null])");
  auto sliced = array->Slice(1);
  EXPECT_EQ(*render(*sliced, 0), R"({"a":2})");
  EXPECT_EQ(*render(*sliced, 1), "null");
}

}  // namespace
}  // namespace quarn::reader::post_processor
