/*
 * Checks sql_type_to_arrow, which turns SQL type text into an Arrow type or returns null when it
 * cannot read the text. A table of type texts, each with an optional interval qualifier, is mapped
 * and compared structurally with the expected type. A second test pins the names and nullability
 * of a map's children. A third shows the nesting limit: the third argument is the level already
 * reached, and nested_arrays wraps INT in ARRAY<...> as many times as asked.
 */
#include "types/type_mapping.h"

#include <arrow/type.h>
#include <gtest/gtest.h>

namespace quarn::types {
namespace {

// For depth 2 the text becomes ARRAY<ARRAY<INT>>; the call leaves the qualifier and starting level
// at their defaults.
std::shared_ptr<arrow::DataType> nested_arrays(int depth) {
  std::string text = "INT";
  for (int i = 0; i < depth; ++i) text = "ARRAY<" + text + ">";
  return sql_type_to_arrow(text);
}

TEST(SqlTypeToArrow, MapsTypeTexts) {
  auto utc = arrow::timestamp(arrow::TimeUnit::MICRO, "Etc/UTC");
  auto map_value = std::make_shared<arrow::MapType>(
      arrow::field("key", arrow::utf8(), false),
      arrow::field("value", arrow::list(arrow::field("item", arrow::int32())), true));
  // Bare DECIMAL gives precision 38 and scale 18, and each decimal row pins how odd or unreadable
  // digits fall back or are held in range. DECIMAL )5,2( still reads as a decimal but DECIMAL)5,2(
  // becomes utf8, so the blank matters. A known qualifier outranks the words after INTERVAL, while
  // an unknown one such as fortnight leaves them in charge. Unknown names such as VOID become
  // utf8, and broken ARRAY, MAP or STRUCT text gives null.
  struct Case {
    const char* text;
    std::optional<std::string_view> qualifier;
    std::shared_ptr<arrow::DataType> want;  // null: absent
  } cases[] = {
      {"  int  ", {}, arrow::int32()},
      {"BOOLEAN", {}, arrow::boolean()},
      {"bool", {}, arrow::boolean()},
      {"TINYINT", {}, arrow::int8()},
      {"BYTE", {}, arrow::int8()},
      {"SMALLINT", {}, arrow::int16()},
      {"BIGINT", {}, arrow::int64()},
      {"long", {}, arrow::int64()},
      {"FLOAT", {}, arrow::float32()},
      {"REAL", {}, arrow::float32()},
      {"DOUBLE", {}, arrow::float64()},
      {"DECIMAL", {}, arrow::decimal128(38, 18)},
      {"DECIMAL(10)", {}, arrow::decimal128(10, 18)},
      {"DECIMAL(10,2)", {}, arrow::decimal128(10, 2)},
      {"DECIMAL(0,0)", {}, arrow::decimal128(1, 0)},
      {"DECIMAL(40,-50)", {}, arrow::decimal128(38, -38)},
      {"DECIMAL(300,2)", {}, arrow::decimal128(38, 2)},
      {"DECIMAL(a,b)", {}, arrow::decimal128(38, 18)},
      {"DECIMAL(-5, 2)", {}, arrow::decimal128(38, 2)},
      {"DECIMAL(+5, +200)", {}, arrow::decimal128(5, 18)},
      {"NUMERIC(5,2)", {}, arrow::decimal128(5, 2)},
      {"DEC(5,2)", {}, arrow::decimal128(5, 2)},
      {"DECIMAL )5,2(", {}, arrow::decimal128(38, 18)},
      {"DECIMAL)5,2(", {}, arrow::utf8()},
      {"STRING", {}, arrow::utf8()},
      {"VARCHAR(255)", {}, arrow::utf8()},
      {"CHAR(10)", {}, arrow::utf8()},
      {"VOID", {}, arrow::utf8()},
      {"GEOGRAPHY", {}, arrow::utf8()},
      {"VARIANT", {}, arrow::utf8()},
      {"BINARY", {}, arrow::binary()},
      {"DATE", {}, arrow::date32()},
      {"TIMESTAMP", {}, utc},
      {"TIMESTAMP(6)", {}, utc},
      {"TIMESTAMP_LTZ", {}, utc},
      {"TIMESTAMP_NTZ", {}, arrow::timestamp(arrow::TimeUnit::MICRO)},
      {"INTERVAL YEAR TO MONTH", {}, arrow::month_interval()},
      {"INTERVAL DAY TO SECOND", {}, arrow::day_time_interval()},
      {"INTERVAL", {}, arrow::day_time_interval()},
      {"INTERVAL", "month", arrow::month_interval()},
      {"INTERVAL YEAR", "fortnight", arrow::month_interval()},
      {"INTERVAL MONTH", "HOUR", arrow::day_time_interval()},
      {"ARRAY<INT>", {}, arrow::list(arrow::field("item", arrow::int32(), true))},
      {"ARRAY", {}, nullptr},
      {"ARRAY<>", {}, nullptr},
      {"ARRAY >INT<", {}, nullptr},
      {"MAP<STRING, ARRAY<INT>>", {}, map_value},
      {"MAP<STRING>", {}, nullptr},
      {"MAP<A,B,C>", {}, nullptr},
      {"STRUCT<a: INT, b: STRUCT<c: STRING>>", {},
       arrow::struct_({arrow::field("a", arrow::int32()),
                       arrow::field("b", arrow::struct_({arrow::field("c", arrow::utf8())}))})},
      {"STRUCT<>", {}, arrow::struct_({})},
      {"STRUCT<`my col`: DECIMAL(5,2)>", {}, arrow::struct_({arrow::field("`my col`", arrow::decimal128(5, 2))})},
      {"STRUCT<a INT>", {}, nullptr},
      {"STRUCT<: INT>", {}, nullptr},
      {"STRUCT<a: INT,>", {}, nullptr},
      {"STRUCT<a: ARRAY<>>", {}, nullptr},
      {"", {}, nullptr},
      {"   ", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Level 0 starts the nesting count afresh for each case.
    auto got = sql_type_to_arrow(c.text, c.qualifier, 0);
    if (!c.want) {
      // gtest builds this message only when the check fails, that is when got is not null, so
      // ToString is never called on null here.
      EXPECT_EQ(got, nullptr) << got->ToString();
      continue;
    }
    ASSERT_NE(got, nullptr);
    // Equals compares child fields too, so names and nullability in the expected types count, as
    // with the non-null key in map_value.
    EXPECT_TRUE(got->Equals(*c.want)) << got->ToString() << " vs " << c.want->ToString();
  }
}

// The map entries struct is named "entries" and is not nullable, its "key" is not nullable, its
// "value" is, and keys are not marked sorted.
TEST(SqlTypeToArrow, MapChildShapeAndNullability) {
  auto map = std::static_pointer_cast<arrow::MapType>(sql_type_to_arrow("MAP<STRING, INT>"));
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->keys_sorted());
  EXPECT_EQ(map->value_field()->name(), "entries");
  EXPECT_FALSE(map->value_field()->nullable());
  EXPECT_EQ(map->key_field()->name(), "key");
  EXPECT_FALSE(map->key_field()->nullable());
  EXPECT_EQ(map->item_field()->name(), "value");
  EXPECT_TRUE(map->item_field()->nullable());
}

// 63 nested arrays still map and a 64th level gives null. INT alone also gives null when started
// at level 64, so the limit counts from the third argument.
TEST(SqlTypeToArrow, NestingIsBoundedAt63Levels) {
  auto deep = nested_arrays(63);
  ASSERT_TRUE(deep);
  int levels = 0;
  // Follows the first child of each list down to INT, counting one level per ARRAY.
  for (auto t = deep; t->id() == arrow::Type::LIST; t = t->field(0)->type()) ++levels;
  EXPECT_EQ(levels, 63);
  EXPECT_EQ(nested_arrays(64), nullptr);
  EXPECT_EQ(sql_type_to_arrow("INT", std::nullopt, 64), nullptr);
}

}  // namespace
}  // namespace quarn::types
