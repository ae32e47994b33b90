/*
 * Tests the step that turns SHOW-style answer batches into the fixed metadata result sets. Helpers
 * build Arrow columns from optional texts and integers and read them back, and answer() takes its
 * row count from the first column unless given one. The column accessors find columns by exact
 * name, convert or fill them, and report unconvertible types as DataLoss. The reshape_* functions
 * build every output against one shared schema object, filling constants, filtering and sorting.
 * ThriftShapeReader applies a reshape to each batch an inner reader yields, and the static
 * type-info and table-type batches and the schemas are checked last.
 */
#include "metadata/thrift_shape.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "metadata/schemas.h"
#include "metadata/static_data.h"
#include "reader_test_support.h"

namespace quarn::metadata {
namespace {

using Texts = std::vector<std::optional<std::string>>;
using Ints = std::vector<std::optional<std::int64_t>>;

ArrayPtr utf8(const Texts& values) {
  arrow::StringBuilder b;
  // The Status returned by Append is discarded, and nullopt becomes a null entry.
  for (const auto& v : values) (void)(v ? b.Append(*v) : b.AppendNull());
  return b.Finish().ValueOrDie();
}

// Builds an integer column of the chosen builder type, Int32 by default, casting each value to the
// builder's value_type.
template <class Builder = arrow::Int32Builder>
ArrayPtr ints(const Ints& values) {
  Builder b;
  for (const auto& v : values) {
    (void)(v ? b.Append(static_cast<typename Builder::value_type>(*v)) : b.AppendNull());
  }
  return b.Finish().ValueOrDie();
}

// rows < 0 means "take the length of the first column"; with no columns and no count given, the
// batch has 0 rows. Column lengths are not checked against the row count.
std::shared_ptr<arrow::RecordBatch> answer(std::initializer_list<std::pair<std::string, ArrayPtr>> columns,
                                           std::int64_t rows = -1) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<ArrayPtr> arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
    if (rows < 0) rows = array->length();
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows < 0 ? 0 : rows, arrays);
}

// Reads a Utf8 column into optional strings, with nulls as nullopt, for comparison with Texts
// literals.
Texts texts(const ArrayPtr& a) {
  Texts out;
  const auto& s = static_cast<const arrow::StringArray&>(*a);
  for (std::int64_t i = 0; i < s.length(); ++i) {
    out.push_back(s.IsNull(i) ? std::nullopt : std::optional<std::string>(std::string(s.GetView(i))));
  }
  return out;
}

// Goes through each scalar's text form and std::stoll, so the same helper reads integer columns of
// any width.
Ints numbers(const ArrayPtr& a) {
  Ints out;
  for (std::int64_t i = 0; i < a->length(); ++i) {
    auto scalar = a->GetScalar(i).ValueOrDie();
    if (!scalar->is_valid) {
      out.push_back(std::nullopt);
    } else {
      out.push_back(std::stoll(scalar->ToString()));
    }
  }
  return out;
}

ArrayPtr col(const BatchPtr& b, const std::string& name) { return b->GetColumnByName(name); }

// Shorthand for a null entry inside the Texts lists below.
const std::optional<std::string> kNull;

TEST(MetadataAccessTest, AccessorsTable) {
  auto batch = answer({{"tableName", utf8({"t1", kNull, "t3"})},
                       {"num", utf8({"12", "x", kNull})},
                       {"big", ints({7, std::nullopt, 70000})},
                       {"flag", utf8({"true", "false", "TRUE"})},
                       {"dup", utf8({"first", "first", "first"})},
                       {"dup", utf8({"second", "second", "second"})}});
  // Names are matched exactly, so "TableName" counts as a missing column, and a missing column
  // comes back as all nulls at the batch's length rather than as an error.
  EXPECT_EQ(texts(utf8_column(*batch, "tableName").value()), (Texts{"t1", kNull, "t3"}));
  EXPECT_EQ(texts(utf8_column(*batch, "TableName").value()), (Texts{kNull, kNull, kNull}))
      << "names are matched with letter case";
  // When two columns share a name, the accessor uses the first one.
  EXPECT_EQ(texts(utf8_column(*batch, "dup").value()), (Texts{"first", "first", "first"}));
  // Text converts to Int32 by parsing, and text that does not parse becomes null instead of
  // failing.
  EXPECT_EQ(numbers(int32_column(*batch, "num").value()), (Ints{12, std::nullopt, std::nullopt}));
  EXPECT_EQ(texts(utf8_column(*batch, "big").value()), (Texts{"7", kNull, "70000"}));
  // 70000 does not fit in Int16 and becomes null, and the result column does have type INT16.
  EXPECT_EQ(numbers(int16_column(*batch, "big").value()), (Ints{7, std::nullopt, std::nullopt}));
  EXPECT_EQ(int16_column(*batch, "big").value()->type_id(), arrow::Type::INT16);
  // Only the exact text "true" gives YES: "false", "TRUE" and a missing column all give the
  // default "NO".
  EXPECT_EQ(texts(yes_no_column(*batch, "flag", "NO").value()), (Texts{"YES", "NO", "NO"}));
  EXPECT_EQ(texts(yes_no_column(*batch, "absent", "NO").value()), (Texts{"NO", "NO", "NO"}));
  // utf8_column_or_empty turns nulls into empty text, and a missing column gives empty text in
  // every row.
  EXPECT_EQ(texts(utf8_column_or_empty(*batch, "tableName").value()), (Texts{"t1", "", "t3"}));
  EXPECT_EQ(texts(utf8_column_or_empty(*batch, "absent").value()), (Texts{"", "", ""}));
  EXPECT_EQ(numbers(int32_column(*batch, "absent").value()), (Ints{std::nullopt, std::nullopt, std::nullopt}));
  // A column of the target type is shared, not copied.
  EXPECT_EQ(int32_column(*batch, "big").value().get(), batch->column(2).get());
}

TEST(MetadataAccessTest, UnconvertibleTypeIsDataLoss) {
  auto list = arrow::ListArray::FromArrays(*ints({0, 1, 2}), *ints({5, 6})).ValueOrDie();
  // A list column cannot be turned into text or Int32, so both accessors fail with DataLoss and a
  // message naming the expected type and the column.
  auto batch = answer({{"tableName", list}});
  Result<ArrayPtr> text = utf8_column(*batch, "tableName");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind, ErrorKind::DataLoss);
  EXPECT_TRUE(text.error().message.starts_with("unexpected non-Utf8 type for SHOW response column tableName: "))
      << text.error().message;
  EXPECT_TRUE(int32_column(*batch, "tableName").error().message.starts_with(
      "unexpected non-Int32 type for SHOW response column tableName: "));
}

TEST(MetadataReshapeTest, TablesFillFilterAndSort) {
  auto batch = answer({{"namespace", utf8({"s", "s", "s", "s"})},
                       {"tableName", utf8({"b", "a", "v", "B"})},
                       {"tableType", utf8({"TABLE", "TABLE", "VIEW", "TABLE"})},
                       {"remarks", utf8({kNull, "r", kNull, kNull})}});
  // The catalog argument fills TABLE_CAT because the answer has no catalogName column. Null
  // remarks become empty text, and TYPE_NAME is null in every row.
  BatchPtr out = reshape_tables(*batch, std::string_view("main"), std::nullopt).value();
  EXPECT_TRUE(out->schema()->Equals(*tables_schema()));
  // Comparing pointers shows the batch uses the shared schema object itself, not an equal copy.
  EXPECT_EQ(out->schema().get(), tables_schema().get());
  EXPECT_EQ(texts(col(out, "TABLE_CAT")), (Texts{"main", "main", "main", "main"}));
  // Rows are ordered with TABLE before VIEW, then by name in byte order, so "B" comes before "a".
  EXPECT_EQ(texts(col(out, "TABLE_NAME")), (Texts{"B", "a", "b", "v"})) << "TABLE first, byte order";
  EXPECT_EQ(texts(col(out, "REMARKS")), (Texts{"", "r", "", ""}));
  EXPECT_EQ(col(out, "TYPE_NAME")->null_count(), 4);

  struct Case {
    const char* name;
    std::vector<std::string> types;
    Texts names;
  };
  // The type filter ignores letter case but not surrounding blanks. An empty list keeps no rows,
  // while nullopt, used above, applies no filter.
  const Case cases[] = {
      {"view lower case", {"view"}, {"v"}},
      {"view with blank keeps none", {"VIEW "}, {}},
      {"empty list keeps none", {}, {}},
      {"both", {"TABLE", "VIEW"}, {"B", "a", "b", "v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchPtr f = reshape_tables(*batch, std::nullopt, c.types).value();
    EXPECT_EQ(texts(col(f, "TABLE_NAME")), c.names);
    // Without a catalog argument or a catalogName column, TABLE_CAT is null in every row.
    EXPECT_EQ(col(f, "TABLE_CAT")->null_count(), f->num_rows());
  }
}

TEST(MetadataReshapeTest, TablesSortNullsFirstAndCatalogBytes) {
  auto batch = answer({{"catalogName", utf8({"a", "B", kNull})},
                       {"namespace", utf8({"s", "s", "s"})},
                       {"tableName", utf8({"t", "t", "t"})}});
  // A catalogName column in the answer overrides the catalog argument, so "ignored" never appears.
  BatchPtr out = reshape_tables(*batch, std::string_view("ignored"), std::nullopt).value();
  // A null catalog sorts first, then the rest in byte order.
  EXPECT_EQ(texts(col(out, "TABLE_CAT")), (Texts{kNull, "B", "a"}));
  // With no tableType column, every row is typed TABLE.
  EXPECT_EQ(texts(col(out, "TABLE_TYPE")), (Texts{"TABLE", "TABLE", "TABLE"}));
  // Without a table type column and only VIEW asked for, nothing is left.
  EXPECT_EQ(reshape_tables(*batch, std::nullopt, std::vector<std::string>{"VIEW"}).value()->num_rows(), 0);
}

TEST(MetadataReshapeTest, MissingRequiredColumnsFailTheBatch) {
  auto no_names = answer({{"namespace", utf8({"s"})}});
  struct Case {
    const char* name;
    Result<BatchPtr> result;
    const char* prefix;
  };
  // Each reshape runs while the array is built. Every one listed here fails with DataLoss and a
  // "reshape <name>: " prefix when the answer lacks tableName and the other columns these shapes
  // require.
  const Case cases[] = {
      {"tables", reshape_tables(*no_names, std::nullopt, std::nullopt), "reshape tables: "},
      {"columns", reshape_columns(*no_names, std::nullopt), "reshape columns: "},
      {"schemas", reshape_schemas(*no_names, std::nullopt), "reshape schemas: "},
      {"primary keys", reshape_primary_keys(*no_names), "reshape primary_keys: "},
      {"foreign keys", reshape_foreign_keys(*no_names), "reshape foreign_keys: "},
      {"functions", reshape_functions(*no_names), "reshape functions: "},
      {"procedures", reshape_procedures(*no_names), "reshape procedures: "},
      {"procedure columns", reshape_procedure_columns(*no_names), "reshape procedure_columns: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind, ErrorKind::DataLoss);
    EXPECT_TRUE(c.result.error().message.starts_with(c.prefix)) << c.result.error().message;
  }
}

TEST(MetadataReshapeTest, ZeroRowAnswersKeepTheFullSchema) {
  // A batch with no columns and an explicit count of 0 rows stands for an empty answer.
  auto empty = answer({}, 0);
  struct Case {
    const char* name;
    Result<BatchPtr> result;
    const std::shared_ptr<arrow::Schema>& schema;
  };
  const Case cases[] = {
      {"catalogs", reshape_catalogs(*empty), catalogs_schema()},
      {"tables", reshape_tables(*empty, std::nullopt, std::vector<std::string>{}), tables_schema()},
      {"columns", reshape_columns(*empty, std::nullopt), columns_schema()},
      {"schemas", reshape_schemas(*empty, std::nullopt), schemas_schema()},
      {"primary keys", reshape_primary_keys(*empty), primary_keys_schema()},
      {"foreign keys", reshape_foreign_keys(*empty), foreign_keys_schema()},
      {"functions", reshape_functions(*empty), functions_schema()},
      {"procedures", reshape_procedures(*empty), procedures_schema()},
      {"procedure columns", reshape_procedure_columns(*empty), procedure_columns_schema()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Even with no columns at all, each reshape succeeds, returns 0 rows and uses its shared
    // schema object.
    ASSERT_TRUE(c.result.has_value()) << c.result.error().to_string();
    EXPECT_EQ((*c.result)->num_rows(), 0);
    EXPECT_EQ((*c.result)->schema().get(), c.schema.get());
  }
}

TEST(MetadataReshapeTest, NegativeRowCountIsRefused) {
  // Arrow's validation accepts a batch without columns that claims -3 rows.
  auto hostile = arrow::RecordBatch::Make(arrow::schema({}), -3, std::vector<ArrayPtr>{});
  // Each reshape must check the row count itself and fail with DataLoss, quoting the count in the
  // message.
  for (const auto& result : {reshape_catalogs(*hostile), reshape_tables(*hostile, std::nullopt, std::nullopt),
                             reshape_procedure_columns(*hostile)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::DataLoss);
    EXPECT_NE(result.error().message.find("negative row count -3"), std::string::npos) << result.error().message;
  }
}

TEST(MetadataReshapeTest, Columns) {
  auto batch = answer({{"namespace", utf8({"s", "s", "s", "s", "s"})},
                       {"tableName", utf8({"t", "t", "t", "t", "t"})},
                       {"col_name", utf8({"a", "b", "c", "d", "e"})},
                       {"columnType", utf8({"decimal(10,2)", "ARRAY<INT>", " int ", "INTERVAL DAY TO SECOND",
                                            "geography"})},
                       {"isNullable", utf8({"true", "false", "unknown", kNull, "TRUE"})},
                       {"ordinalPosition", utf8({"0", "1", "2", "3", "x"})},
                       {"isAutoIncrement", utf8({"true", "false", kNull, "yes", "true"})}});
  // The catalog argument fills TABLE_CAT for every row of the columns result.
  BatchPtr out = reshape_columns(*batch, std::string_view("main")).value();
  EXPECT_EQ(out->schema().get(), columns_schema().get());
  EXPECT_EQ(texts(col(out, "TABLE_CAT")), (Texts{"main", "main", "main", "main", "main"}));
  // DATA_TYPE comes from columnType. Parameters and surrounding blanks are ignored, so " int "
  // gives 4, while unrecognised names and INTERVAL DAY TO SECOND both give 1111.
  EXPECT_EQ(numbers(col(out, "DATA_TYPE")), (Ints{3, 2003, 4, 1111, 1111}));
  // TYPE_NAME keeps the answer's text as it is, blanks included.
  EXPECT_EQ(texts(col(out, "TYPE_NAME"))[2], " int ");
  // isNullable "true" gives 1 and "false" gives 0; anything else, null included, gives 2 with an
  // empty IS_NULLABLE.
  EXPECT_EQ(numbers(col(out, "NULLABLE")), (Ints{1, 0, 2, 2, 2}));
  EXPECT_EQ(texts(col(out, "IS_NULLABLE")), (Texts{"YES", "NO", "", "", ""}));
  // ordinalPosition is parsed from text, and "x" becomes null.
  EXPECT_EQ(numbers(col(out, "ORDINAL_POSITION")), (Ints{0, 1, 2, 3, std::nullopt}));
  // isAutoIncrement "yes" gives NO: only "true" here gives YES.
  EXPECT_EQ(texts(col(out, "IS_AUTO_INCREMENT")), (Texts{"YES", "NO", "NO", "NO", "YES"}));
  EXPECT_EQ(texts(col(out, "REMARKS")), (Texts{"", "", "", "", ""}));
  EXPECT_EQ(col(out, "BUFFER_LENGTH")->type_id(), arrow::Type::INT8);

  // No namespace and no isNullable column: nullability falls back to 2, and TABLE_CAT is null
  // since no catalog was given.
  auto no_nullable = answer({{"tableName", utf8({"t"})}, {"col_name", utf8({"a"})}, {"columnType", utf8({"INT"})}});
  BatchPtr bare = reshape_columns(*no_nullable, std::nullopt).value();
  EXPECT_EQ(numbers(col(bare, "NULLABLE")), (Ints{2}));
  EXPECT_EQ(texts(col(bare, "IS_NULLABLE")), (Texts{""}));
  EXPECT_EQ(texts(col(bare, "TABLE_CAT")), (Texts{kNull}));

  auto null_type = answer({{"tableName", utf8({"t"})}, {"col_name", utf8({"a"})}, {"columnType", utf8({kNull})}});
  // A null columnType is not filled in; it fails the whole batch.
  EXPECT_TRUE(reshape_columns(*null_type, std::nullopt).error().message.starts_with("reshape columns: "));
}

TEST(MetadataReshapeTest, SchemasAndCatalogs) {
  // An Int64 databaseName column is converted to text for TABLE_SCHEM.
  auto batch = answer({{"databaseName", ints<arrow::Int64Builder>({1, 22})}});
  BatchPtr out = reshape_schemas(*batch, std::string_view("main")).value();
  EXPECT_EQ(texts(col(out, "TABLE_SCHEM")), (Texts{"1", "22"}));
  EXPECT_EQ(texts(col(out, "TABLE_CATALOG")), (Texts{"main", "main"}));
  auto with_catalog = answer({{"databaseName", utf8({"s"})}, {"catalog", utf8({"c"})}});
  // A catalog column in the answer overrides the catalog argument.
  EXPECT_EQ(texts(col(reshape_schemas(*with_catalog, std::string_view("x")).value(), "TABLE_CATALOG")),
            (Texts{"c"}));
  auto no_catalog_column = answer({{"other", utf8({"a", "b"})}});
  // With no catalog column, reshape_catalogs still keeps one row per input row, each with a null
  // TABLE_CAT.
  EXPECT_EQ(texts(col(reshape_catalogs(*no_catalog_column).value(), "TABLE_CAT")), (Texts{kNull, kNull}));
}

TEST(MetadataReshapeTest, KeysAndRoutines) {
  auto pk = answer({{"namespace", utf8({"s", "s"})},
                    {"tableName", utf8({"t", "t"})},
                    {"col_name", utf8({"a", "b"})},
                    {"keySeq", utf8({"1", "2"})},
                    {"constraintName", utf8({"pk", "pk"})}});
  // keySeq given as text is parsed into KEY_SEQ.
  BatchPtr keys = reshape_primary_keys(*pk).value();
  EXPECT_EQ(numbers(col(keys, "KEY_SEQ")), (Ints{1, 2}));
  EXPECT_EQ(col(keys, "TABLE_CAT")->null_count(), 2);

  auto fk = answer({{"parentTableName", utf8({"p"})},
                    {"parentColName", utf8({"id"})},
                    {"tableName", utf8({"c"})},
                    {"col_name", utf8({"pid"})},
                    {"keySeq", ints({1})},
                    {"deferrability", utf8({"x"})}});
  // keySeq here is Int32, not text. UPDATE_RULE, DELETE_RULE, PK_NAME and DEFERRABILITY stay null,
  // the answer's deferrability column notwithstanding.
  BatchPtr fks = reshape_foreign_keys(*fk).value();
  EXPECT_EQ(col(fks, "UPDATE_RULE")->null_count(), 1);
  EXPECT_EQ(col(fks, "DELETE_RULE")->null_count(), 1);
  EXPECT_EQ(col(fks, "PK_NAME")->null_count(), 1);
  EXPECT_EQ(col(fks, "DEFERRABILITY")->null_count(), 1);

  auto routines = answer({{"routine_name", utf8({"f", "g"})}, {"comment", utf8({kNull, "c"})}});
  BatchPtr fns = reshape_functions(*routines).value();
  // FUNCTION_TYPE and PROCEDURE_TYPE are the constant 1, and REMARKS copies comment, nulls
  // included, unlike the empty text the tables shape uses.
  EXPECT_EQ(numbers(col(fns, "FUNCTION_TYPE")), (Ints{1, 1}));
  EXPECT_EQ(texts(col(fns, "REMARKS")), (Texts{kNull, "c"}));
  BatchPtr procs = reshape_procedures(*routines).value();
  EXPECT_EQ(numbers(col(procs, "PROCEDURE_TYPE")), (Ints{1, 1}));
  EXPECT_EQ(col(procs, "RESERVED1")->null_count(), 2);
}

TEST(MetadataReshapeTest, ForeignKeysNarrowedToTheParentTable) {
  // One foreign table with keys to three parents; rows come out in the
  // answer's order.
  auto fk = answer({{"parentCatalogName", utf8({"sales", "sales", "Sales", "hr", kNull})},
                    {"parentNamespace", utf8({"q1", "q1", "Q1", "q1", "q1"})},
                    {"parentTableName", utf8({"orders", "orders", "Produkt\u00c4", "orders", "orders"})},
                    {"parentColName", utf8({"id", "line", "sku", "id", "id"})},
                    {"catalogName", utf8({"sales", "sales", "sales", "sales", "sales"})},
                    {"namespace", utf8({"q1", "q1", "q1", "q1", "q1"})},
                    {"tableName", utf8({"items", "items", "items", "items", "items"})},
                    {"col_name", utf8({"a", "b", "c", "d", "e"})},
                    {"keySeq", ints({1, 2, 1, 1, 1})}});
  // Filtering works on the already reshaped batch, so parent names are read from the output
  // columns.
  BatchPtr shaped = reshape_foreign_keys(*fk).value();
  struct Row {
    std::string name;
    ParentTable parent;
    Texts kept;  // FKCOLUMN_NAME of the rows kept
  };
  // Each given part of the parent must equal the row's value, ignoring letter case, non-ASCII
  // letters included. Parts left unset do not filter, % and prefixes have no special meaning, a
  // null value never matches, and kept rows stay in the answer's order.
  const Row rows[] = {
      {"no parent keeps all", {}, {"a", "b", "c", "d", "e"}},
      {"table", {.table = "orders"}, {"a", "b", "d", "e"}},
      {"table other case", {.table = "ORDERS"}, {"a", "b", "d", "e"}},
      {"non-ASCII table other case", {.table = "produkt\u00e4"}, {"c"}},
      {"catalog", {.catalog = "sales"}, {"a", "b", "c"}},
      {"null never matches", {.catalog = "hr"}, {"d"}},
      {"all three", {.catalog = "sales", .schema = "q1", .table = "orders"}, {"a", "b"}},
      {"schema and table", {.schema = "Q1", .table = "orders"}, {"a", "b", "d", "e"}},
      {"no such parent", {.table = "customers"}, {}},
      {"exact, not a pattern", {.table = "order%"}, {}},
      {"exact, not a prefix", {.table = "order"}, {}},
      {"empty name matches no row", {.catalog = ""}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<BatchPtr> kept = filter_foreign_keys_by_parent(shaped, row.parent);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    EXPECT_TRUE((*kept)->schema()->Equals(*foreign_keys_schema()));
    EXPECT_EQ(texts(col(*kept, "FKCOLUMN_NAME")), row.kept);
  }
}

TEST(MetadataReshapeTest, ProcedureColumns) {
  auto batch = answer({{"specific_name", utf8({"p", "p", "p", "p", "p", "p"})},
                       {"parameter_mode", utf8({"IN", "INOUT", "OUT", "in", kNull, "IN"})},
                       {"is_result", utf8({"No", kNull, kNull, kNull, kNull, "yes"})},
                       {"data_type", utf8({"DECIMAL(10,2)", "double", "INT", kNull, " DECIMAL", "decimal"})},
                       {"ordinal_position", ints({1, 2, 3, 4, 5, 6})}});
  BatchPtr out = reshape_procedure_columns(*batch).value();
  // IN gives 1, INOUT 2 and OUT 4. Lower-case "in" and null give 0, and is_result "yes" gives 5
  // even though that row's mode is IN.
  EXPECT_EQ(numbers(col(out, "COLUMN_TYPE")), (Ints{1, 2, 4, 0, 0, 5}));
  // Type names follow the same mapping as for columns: a null type gives 1111, and " DECIMAL" is
  // trimmed to DECIMAL.
  EXPECT_EQ(numbers(col(out, "DATA_TYPE")), (Ints{3, 8, 4, 1111, 3, 3}));
  // The decimal rows carry radix 10 and the double row radix 2, except where the cases pin null.
  EXPECT_EQ(numbers(col(out, "RADIX")), (Ints{10, 2, std::nullopt, std::nullopt, std::nullopt, 10}));
  EXPECT_EQ(numbers(col(out, "NULLABLE")), (Ints{2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(texts(col(out, "IS_NULLABLE")), (Texts{"", "", "", "", "", ""}));
  EXPECT_EQ(col(out, "LENGTH")->null_count(), 6);
  // PROCEDURE_NAME is a copy of specific_name.
  EXPECT_EQ(texts(col(out, "SPECIFIC_NAME")), texts(col(out, "PROCEDURE_NAME")));

  auto bare = answer({{"specific_name", utf8({"p"})}, {"ordinal_position", ints({1})}});
  // Without a parameter_mode column, COLUMN_TYPE is 0.
  EXPECT_EQ(numbers(col(reshape_procedure_columns(*bare).value(), "COLUMN_TYPE")), (Ints{0}));
  auto no_ordinal = answer({{"specific_name", utf8({"p"})}});
  // ordinal_position is required, and a batch without it fails.
  EXPECT_TRUE(reshape_procedure_columns(*no_ordinal).error().message.starts_with("reshape procedure_columns: "));
}

TEST(MetadataReshapeTest, JdbcTypeCodes) {
  struct Case {
    const char* text;
    std::int16_t code;
  };
  // Codes pinned for the type mapping: letter case, blanks and parameters do not matter. VOID,
  // NULL and a bare INTERVAL give 12, while an interval with a qualifier and unknown names give
  // 1111.
  const Case cases[] = {{"decimal(10,2)", 3}, {"ARRAY<INT>", 2003}, {"TIMESTAMP_NTZ", 93}, {"VARBINARY", -2},
                        {"VOID", 12},         {"NULL", 12},         {"INTERVAL", 12},      {"INTERVAL DAY TO SECOND", 1111},
                        {"CHAR(3)", 1},       {"map<a,b>", 2000},   {"whatever", 1111},    {" int ", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sql_type_to_jdbc_type(c.text), c.code);
  }
}

// A reader that yields `batches` and then, if set, fails.
class ScriptedReader final : public reader::ResultReader {
 public:
  // fail_after, when set, is the error returned once the scripted batches run out.
  ScriptedReader(std::vector<BatchPtr> batches, std::optional<QuarnError> fail_after)
      : batches_(std::move(batches)), fail_after_(std::move(fail_after)) {}
  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override {
    co_return std::unexpected(QuarnError::internal());  // never asked
  }
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override {
    // Hands out each scripted batch once, in order.
    if (next_ < batches_.size()) co_return batches_[next_++];
    // The error is not cleared, so every later call returns it again.
    if (fail_after_) co_return std::unexpected(*fail_after_);
    // A null batch marks the end of the stream.
    co_return BatchPtr{};
  }

 private:
  std::vector<BatchPtr> batches_;
  std::size_t next_ = 0;
  std::optional<QuarnError> fail_after_;
};

TEST(MetadataShapeReaderTest, ReshapesPerBatchAndPassesErrorsThrough) {
  boost::asio::io_context ctx;
  QuarnError broken = QuarnError::network();
  broken.message = "connection reset";
  auto b = answer({{"catalog", utf8({"a", "b"})}});
  ThriftShapeReader shaped(std::make_unique<ScriptedReader>(std::vector<BatchPtr>{b, b}, broken),
                           catalogs_schema(), [](const arrow::RecordBatch& x) { return reshape_catalogs(x); });
  // The shaped reader answers schema() from the schema it was given. The inner reader's schema()
  // would return an internal error, so success shows it was never called.
  auto schema = reader::testing::run(ctx, shaped.schema());
  EXPECT_EQ(schema.value().get(), catalogs_schema().get()) << "the schema never touches the answer";
  for (int i = 0; i < 2; ++i) {
    auto batch = reader::testing::run(ctx, shaped.next_batch());
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(texts((*batch)->column(0)), (Texts{"a", "b"}));
  }
  // The inner error comes through unchanged, kind and message alike.
  auto failed = reader::testing::run(ctx, shaped.next_batch());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::NetworkError);
  EXPECT_EQ(failed.error().message, "connection reset");

  ThriftShapeReader empty(std::make_unique<ScriptedReader>(std::vector<BatchPtr>{}, std::nullopt),
                          catalogs_schema(), [](const arrow::RecordBatch&) -> Result<BatchPtr> {
                            ADD_FAILURE() << "no batch, no reshape";
                            return std::unexpected(QuarnError::internal());
                          });
  // A null end-of-stream batch is passed straight on without calling the reshape, which would
  // record a test failure.
  EXPECT_EQ(reader::testing::run(ctx, empty.next_batch()).value(), nullptr);
}

TEST(MetadataCatalogListingTest, NamesOrTheListingStatementsDataLoss) {
  BatchPtr listing = reshape_catalogs(*answer({{"catalog", utf8({"a", kNull})}})).value();
  // Reads the first column of a reshaped catalogs batch, keeping nulls.
  auto names = listed_catalog_names(*listing, "listing-1");
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  EXPECT_EQ(texts(*names), (Texts{"a", kNull}));

  struct Case {
    const char* name;
    BatchPtr batch;
  };
  const Case cases[] = {
      {"first column not Utf8", answer({{"TABLE_CAT", ints({1})}})},
      {"no column", answer({}, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both a non-Utf8 first column and a batch with no columns fail with the same DataLoss
    // message. The error is marked not retryable and carries the given query id.
    auto refused = listed_catalog_names(*c.batch, "listing-1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::DataLoss);
    EXPECT_EQ(refused.error().message, "TABLE_CAT is not Utf8");
    EXPECT_FALSE(refused.error().retryable);
    EXPECT_EQ(refused.error().query_id, "listing-1");
  }
}

TEST(MetadataStaticDataTest, TypeInfoAndTableTypes) {
  boost::asio::io_context ctx;
  auto info = build_type_info_batch();
  BatchPtr batch = reader::testing::run(ctx, info->next_batch()).value();
  // The type-info reader yields its one batch, then a null batch to end the stream.
  EXPECT_EQ(reader::testing::run(ctx, info->next_batch()).value(), nullptr);
  ASSERT_EQ(batch->num_rows(), 20);
  EXPECT_EQ(batch->schema().get(), type_info_schema().get());
  Texts names = texts(col(batch, "TYPE_NAME"));
  EXPECT_EQ(names.front(), "VOID");
  EXPECT_EQ(names.back(), "INTERVAL_DAY_TIME");
  // Finds a type's row by TYPE_NAME. An unknown name records a failure and falls back to row 0.
  auto row = [&](const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<std::int64_t>(i);
    }
    ADD_FAILURE() << name;
    return std::int64_t{0};
  };
  auto at = [&](const char* column, const std::string& name) { return numbers(col(batch, column))[row(name)]; };
  auto flag = [&](const char* column, const std::string& name) {
    return static_cast<const arrow::BooleanArray&>(*col(batch, column)).Value(row(name));
  };
  EXPECT_EQ(at("DATA_TYPE", "FLOAT"), 6);
  EXPECT_EQ(at("PRECISION", "FLOAT"), 7);
  EXPECT_EQ(at("NUM_PREC_RADIX", "DOUBLE"), 10);
  EXPECT_EQ(at("NUM_PREC_RADIX", "STRING"), std::nullopt);
  EXPECT_EQ(at("PRECISION", "DECIMAL"), 38);
  EXPECT_EQ(at("MAXIMUM_SCALE", "DECIMAL"), 0);
  EXPECT_EQ(at("SEARCHABLE", "MAP"), 0);
  EXPECT_EQ(at("SEARCHABLE", "INT"), 3);
  EXPECT_EQ(at("DATA_TYPE", "VOID"), 0);
  EXPECT_EQ(at("DATA_TYPE", "VARCHAR"), 12);
  EXPECT_TRUE(flag("CASE_SENSITIVE", "STRING"));
  EXPECT_FALSE(flag("CASE_SENSITIVE", "VARCHAR"));
  EXPECT_FALSE(flag("UNSIGNED_ATTRIBUTE", "TINYINT"));
  EXPECT_TRUE(flag("UNSIGNED_ATTRIBUTE", "BOOLEAN"));
  EXPECT_EQ(col(batch, "LITERAL_PREFIX")->null_count(), 20);

  // Table types keep the given order and duplicates.
  auto types = build_table_types_batch({"TABLE", "VIEW", "TABLE"});
  EXPECT_EQ(texts(reader::testing::run(ctx, types->next_batch()).value()->column(0)),
            (Texts{"TABLE", "VIEW", "TABLE"}));
  auto none = build_table_types_batch({});
  // An empty list still yields a batch with 0 rows rather than ending the stream at once.
  EXPECT_EQ(reader::testing::run(ctx, none->next_batch()).value()->num_rows(), 0);
}

TEST(MetadataSchemasTest, ShapesThatDifferBetweenResultSets) {
  EXPECT_EQ(tables_schema()->num_fields(), 10);
  EXPECT_EQ(columns_schema()->num_fields(), 23);
  EXPECT_EQ(foreign_keys_schema()->num_fields(), 14);
  EXPECT_EQ(procedure_columns_schema()->num_fields(), 20);
  EXPECT_EQ(type_info_schema()->num_fields(), 18);
  EXPECT_EQ(columns_schema()->GetFieldByName("BUFFER_LENGTH")->type()->id(), arrow::Type::INT8);
  EXPECT_EQ(columns_schema()->GetFieldByName("SOURCE_DATA_TYPE")->type()->id(), arrow::Type::INT16);
  // NULLABLE is non-nullable in the columns schema but nullable Int16 in the type-info schema, and
  // ORDINAL_POSITION differs the other way between columns and procedure columns.
  EXPECT_FALSE(columns_schema()->GetFieldByName("NULLABLE")->nullable());
  EXPECT_TRUE(type_info_schema()->GetFieldByName("NULLABLE")->nullable());
  EXPECT_EQ(type_info_schema()->GetFieldByName("NULLABLE")->type()->id(), arrow::Type::INT16);
  EXPECT_TRUE(columns_schema()->GetFieldByName("ORDINAL_POSITION")->nullable());
  EXPECT_FALSE(procedure_columns_schema()->GetFieldByName("ORDINAL_POSITION")->nullable());
  EXPECT_EQ(schemas_schema()->field(1)->name(), "TABLE_CATALOG");
  EXPECT_FALSE(table_types_schema()->field(0)->nullable());
  // None of these schemas, nor any of their fields, carries Arrow metadata.
  for (const auto& schema : {tables_schema(), columns_schema(), type_info_schema()}) {
    EXPECT_EQ(schema->metadata(), nullptr);
    for (const auto& f : schema->fields()) EXPECT_EQ(f->metadata(), nullptr) << f->name();
  }
}

}  // namespace
}  // namespace quarn::metadata
