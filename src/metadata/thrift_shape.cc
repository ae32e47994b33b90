/*
 * Turns the server's catalog answer batches, from SHOW or information_schema, into the fixed
 * catalog schemas. The column accessors look up an answer column by exact name. They fill a
 * missing column with nulls or a constant, and coerce other types through an Arrow cast to text
 * plus lenient parsing. Each reshape_* function assembles its columns in schema order and passes
 * them to build, which turns a count mismatch or a null in a non-nullable field into a data-loss
 * error. Table listings are then filtered by type and sorted. ThriftShapeReader pulls answer
 * batches from an inner reader and reshapes each through reshape_guarded, which turns memory
 * exhaustion into an error.
 */
#include "metadata/thrift_shape.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/compute/initialize.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "metadata/like.h"
#include "metadata/schemas.h"
#include "util/text.h"

namespace quarn::metadata {

namespace {

// Every reshaping failure is reported as a data-loss error carrying this message in place of the
// default one.
std::unexpected<QuarnError> data_loss(std::string message) {
  QuarnError e = QuarnError::data_loss();
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

// Builders of fixed-size columns cannot fail short of memory exhaustion,
// which the core treats as fatal everywhere else too.
template <class Builder>
ArrayPtr finish(Builder& b) {
  ArrayPtr out;
  if (!b.Finish(&out).ok()) throw std::bad_alloc();
  return out;
}

// Safe conversion to Utf8 through Arrow's cast; the caller words the error.
arrow::Result<ArrayPtr> cast_to_utf8(const ArrayPtr& column) {
  // A column that is already Utf8 is returned without a compute call. Any other type goes through
  // a cast with CastOptions::Safe, which reports values it cannot convert instead of changing
  // them.
  if (column->type_id() == arrow::Type::STRING) return column;
  arrow::compute::CastOptions options = arrow::compute::CastOptions::Safe(arrow::utf8());
  ARROW_ASSIGN_OR_RAISE(arrow::Datum d, arrow::compute::Cast(arrow::Datum(column), options));
  return d.make_array();
}

// Reads an integer the way a lenient cast would: the whole text as an
// integer, or as a finite real number truncated toward zero; anything else,
// or a value outside [lo, hi], is absent.
std::optional<std::int64_t> parse_integer(std::string_view s, std::int64_t lo, std::int64_t hi) {
  // The integer parse comes first: "42" gives 42, and "40000" against Int16 bounds gives nothing.
  // If that fails or leaves text over, the double path runs: "3.9" gives 3, "-2.5" gives -2, "1e3"
  // gives 1000. The inputs "nan", "inf", " 5" and "" give nothing.
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && p == s.data() + s.size()) {
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }
  double d = 0;
  auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec2 != std::errc() || q != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  // The range check runs after truncation, so "32767.9" still fits Int16 as 32767.
  d = std::trunc(d);
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Coerces one answer column to a fixed integer type. Only a column that cannot be cast to text at
// all fails the batch; a bad cell just becomes null.
template <class ArrowType, class Builder>
Result<ArrayPtr> integer_column(const arrow::RecordBatch& batch, std::string_view name,
                                std::string_view type_label) {
  using C = typename ArrowType::c_type;
  const std::int64_t n = batch.num_rows();
  std::optional<int> idx = find_column(batch, name);
  // A missing answer column is not an error: every row becomes null of the target type.
  if (!idx) return null_column(std::make_shared<ArrowType>(), n);
  ArrayPtr column = batch.column(*idx);
  // Only the exact target type passes through unchanged. An Int64 column wanted as Int16 takes the
  // text route, so an out-of-range value becomes null instead of wrapping.
  if (column->type_id() == ArrowType::type_id) return column;
  arrow::Result<ArrayPtr> text = cast_to_utf8(column);
  if (!text.ok()) {
    return data_loss(fmt::format("unexpected non-{} type for SHOW response column {}: {}", type_label,
                                 name, text.status().ToString()));
  }
  const auto& strings = static_cast<const arrow::StringArray&>(**text);
  Builder b;
  // Reserving all n slots first is what permits the UnsafeAppend calls in the loop.
  if (!b.Reserve(n).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < n; ++i) {
    std::optional<std::int64_t> v;
    if (strings.IsValid(i)) {
      v = parse_integer(strings.GetView(i), std::numeric_limits<C>::min(), std::numeric_limits<C>::max());
    }
    if (v) {
      b.UnsafeAppend(static_cast<C>(*v));
    } else {
      b.UnsafeAppendNull();
    }
  }
  return finish(b);
}

// Shared by the text accessors so that every uncastable column gives the same wording, naming the
// column.
Result<ArrayPtr> utf8_of(const ArrayPtr& column, std::string_view name) {
  arrow::Result<ArrayPtr> text = cast_to_utf8(column);
  if (!text.ok()) {
    return data_loss(fmt::format("unexpected non-Utf8 type for SHOW response column {}: {}", name,
                                 text.status().ToString()));
  }
  return *text;
}

// Builds a batch of `schema`, refusing a null in a field declared
// non-nullable (Arrow's own validation does not look at nullability).
arrow::Result<BatchPtr> make_batch(const std::shared_ptr<arrow::Schema>& schema, std::int64_t n,
                                   std::vector<ArrayPtr> columns) {
  // Guards against a reshape whose column list has drifted from its schema, since
  // RecordBatch::Make does not check the count.
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return arrow::Status::Invalid("expected ", schema->num_fields(), " columns, got ", columns.size());
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& field = schema->field(i);
    // A zero-row batch passes this check even when a required column was missing and filled with
    // nulls, so such an answer fails only once it has rows.
    if (!field->nullable() && columns[i]->null_count() > 0) {
      return arrow::Status::Invalid("column ", field->name(), " is declared non-nullable but holds ",
                                    columns[i]->null_count(), " null(s)");
    }
  }
  BatchPtr batch = arrow::RecordBatch::Make(schema, n, std::move(columns));
  ARROW_RETURN_NOT_OK(batch->Validate());
  return batch;
}

// Prefixes any construction failure with "reshape <what>:" so the message names the catalog
// operation.
Result<BatchPtr> build(const std::shared_ptr<arrow::Schema>& schema, std::int64_t n,
                       std::vector<ArrayPtr> columns, std::string_view what) {
  arrow::Result<BatchPtr> batch = make_batch(schema, n, std::move(columns));
  if (!batch.ok()) return data_loss(fmt::format("reshape {}: {}", what, batch.status().ToString()));
  return *batch;
}

// Arrow's validation lets a batch without columns claim a negative length;
// nothing can be filled for that.
quarn::Status check_row_count(const arrow::RecordBatch& answer, std::string_view what) {
  if (answer.num_rows() >= 0) return quarn::ok();
  return data_loss(fmt::format("reshape {}: negative row count {}", what, answer.num_rows()));
}

// Produces one Int32 code per row, with no nulls: a null type text gives 1111, and any other text
// goes through sql_type_to_jdbc_type.
ArrayPtr jdbc_type_codes(const arrow::StringArray& types) {
  arrow::Int32Builder b;
  if (!b.Reserve(types.length()).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < types.length(); ++i) {
    b.UnsafeAppend(types.IsNull(i) ? 1111 : sql_type_to_jdbc_type(types.GetView(i)));
  }
  return finish(b);
}

}  // namespace

// The function-local static runs Initialize once per process, and every later call returns that
// same status, so a failed initialisation is not retried. Filter, SortIndices and Take are called
// only after this check.
arrow::Status ensure_arrow_compute() {
  static const arrow::Status status = arrow::compute::Initialize();
  return status;
}

// --- Column access ---------------------------------------------------------

std::optional<int> find_column(const arrow::RecordBatch& batch, std::string_view name) {
  // Names are compared exactly and case-sensitively. With duplicate names, the first field wins.
  const auto& fields = batch.schema()->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

Result<ArrayPtr> utf8_column(const arrow::RecordBatch& batch, std::string_view name) {
  std::optional<int> idx = find_column(batch, name);
  // For a missing column, the nulls are acceptable only where the target field is nullable or the
  // answer has zero rows.
  if (!idx) return null_column(arrow::utf8(), batch.num_rows());
  return utf8_of(batch.column(*idx), name);
}

Result<ArrayPtr> int16_column(const arrow::RecordBatch& batch, std::string_view name) {
  return integer_column<arrow::Int16Type, arrow::Int16Builder>(batch, name, "Int16");
}

Result<ArrayPtr> int32_column(const arrow::RecordBatch& batch, std::string_view name) {
  return integer_column<arrow::Int32Type, arrow::Int32Builder>(batch, name, "Int32");
}

Result<ArrayPtr> utf8_column_or_empty(const arrow::RecordBatch& batch, std::string_view name) {
  const std::int64_t n = batch.num_rows();
  std::optional<int> idx = find_column(batch, name);
  // A missing column reads as an empty string in every row, not as null.
  if (!idx) return constant_utf8_column(n, std::string_view(""));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr text, utf8_of(batch.column(*idx), name));
  // Without nulls the text column is returned as-is. Otherwise it is rebuilt, with an empty string
  // in place of each null.
  if (text->null_count() == 0) return text;
  const auto& strings = static_cast<const arrow::StringArray&>(*text);
  arrow::StringBuilder b;
  // Reserving total_values_length bytes is enough, because the empty strings that replace nulls
  // add no bytes.
  if (!b.Reserve(n).ok() || !b.ReserveData(strings.total_values_length()).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < n; ++i) {
    // A view with a null data pointer must never reach the builder's copy.
    b.UnsafeAppend(strings.IsNull(i) ? std::string_view("") : strings.GetView(i));
  }
  return finish(b);
}

Result<ArrayPtr> yes_no_column(const arrow::RecordBatch& batch, std::string_view name,
                               std::string_view default_text) {
  const std::int64_t n = batch.num_rows();
  std::optional<int> idx = find_column(batch, name);
  // A missing column gives default_text in every row.
  if (!idx) return constant_utf8_column(n, default_text);
  QUARN_ASSIGN_OR_RETURN(ArrayPtr text, utf8_of(batch.column(*idx), name));
  const auto& strings = static_cast<const arrow::StringArray&>(*text);
  arrow::StringBuilder b;
  if (!b.Reserve(n).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < n; ++i) {
    // Only the exact texts "true" and "false" map to "YES" and "NO". "True", "1", null or anything
    // else gives default_text: "" for IS_NULLABLE and "NO" for IS_AUTO_INCREMENT.
    std::string_view v = strings.IsNull(i) ? std::string_view{} : strings.GetView(i);
    const bool valid = strings.IsValid(i);
    if (!b.Append(valid && v == "true" ? std::string_view("YES")
                  : valid && v == "false" ? std::string_view("NO")
                                          : default_text)
             .ok()) {
      throw std::bad_alloc();
    }
  }
  return finish(b);
}

ArrayPtr null_column(const std::shared_ptr<arrow::DataType>& type, std::int64_t n) {
  // A failure to allocate is raised as bad_alloc, which reshape_guarded reports as data loss.
  auto made = arrow::MakeArrayOfNull(type, n);
  if (!made.ok()) throw std::bad_alloc();
  return *made;
}

ArrayPtr constant_utf8_column(std::int64_t n, const std::optional<std::string_view>& text) {
  // An absent text gives a null column. A present view with a null data pointer writes "" in every
  // row.
  if (!text) return null_column(arrow::utf8(), n);
  arrow::StringBuilder b;
  // The byte reservation is the text length times the row count: "TABLE" over 3 rows reserves 15
  // bytes.
  if (!b.Reserve(n).ok() || !b.ReserveData(static_cast<std::int64_t>(text->size()) * n).ok()) {
    throw std::bad_alloc();
  }
  const std::string_view value = text->data() != nullptr ? *text : std::string_view("");
  for (std::int64_t i = 0; i < n; ++i) b.UnsafeAppend(value);
  return finish(b);
}

ArrayPtr constant_int16_column(std::int64_t n, std::int16_t value) {
  arrow::Int16Builder b;
  // A temporary vector of n copies is built and appended in one call, so memory use grows with n.
  if (!b.AppendValues(std::vector<std::int16_t>(static_cast<std::size_t>(n), value)).ok()) throw std::bad_alloc();
  return finish(b);
}

ArrayPtr constant_int32_column(std::int64_t n, std::int32_t value) {
  arrow::Int32Builder b;
  if (!b.AppendValues(std::vector<std::int32_t>(static_cast<std::size_t>(n), value)).ok()) throw std::bad_alloc();
  return finish(b);
}

// --- Type codes -------------------------------------------------------------

std::int16_t sql_type_to_jdbc_type(std::string_view type_text) {
  // Only ASCII letters are uppercased. The text is cut at the first '(' or '<', then trimmed. So
  // "decimal(10,2)" becomes "DECIMAL" and gives 3, "array<int>" gives 2003, and "double precision"
  // matches no entry.
  std::string upper(type_text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view name(upper);
  name = name.substr(0, name.find_first_of("(<"));
  name = util::trim(name);
  struct Entry {
    std::string_view name;
    std::int16_t code;
  };
  static constexpr Entry kCodes[] = {
      {"BOOLEAN", 16}, {"BOOL", 16}, {"TINYINT", -6}, {"BYTE", -6}, {"SMALLINT", 5}, {"SHORT", 5},
      {"INT", 4}, {"INTEGER", 4}, {"BIGINT", -5}, {"LONG", -5}, {"FLOAT", 6}, {"REAL", 6},
      {"DOUBLE", 8}, {"DECIMAL", 3}, {"DEC", 3}, {"NUMERIC", 3}, {"CHAR", 1}, {"STRING", 12},
      {"VARCHAR", 12}, {"TEXT", 12}, {"INTERVAL", 12}, {"VOID", 12}, {"NULL", 12},
      {"BINARY", -2}, {"VARBINARY", -2}, {"DATE", 91}, {"TIMESTAMP", 93}, {"TIMESTAMP_NTZ", 93},
      {"TIMESTAMP_LTZ", 93}, {"ARRAY", 2003}, {"STRUCT", 2002}, {"MAP", 2000},
  };
  for (const Entry& e : kCodes) {
    if (e.name == name) return e.code;
  }
  // Any name not in the table, including an empty one, gives 1111.
  return 1111;
}

// --- Reshaping --------------------------------------------------------------

Result<BatchPtr> reshape_catalogs(const arrow::RecordBatch& answer) {
  // The answer's catalog column becomes TABLE_CAT; when it is missing, the result is all null,
  // which the nullable field allows.
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "catalogs"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr cat, utf8_column(answer, "catalog"));
  return build(catalogs_schema(), answer.num_rows(), {std::move(cat)}, "catalogs");
}

Result<BatchPtr> reshape_schemas(const arrow::RecordBatch& answer,
                                 const std::optional<std::string_view>& catalog) {
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "schemas"));
  const std::int64_t n = answer.num_rows();
  // When databaseName is missing and the answer has rows, build fails on the non-nullable
  // TABLE_SCHEM.
  QUARN_ASSIGN_OR_RETURN(ArrayPtr schem, utf8_column(answer, "databaseName"));
  ArrayPtr cat;
  // The answer's own catalog column wins. Without it, the requested catalog is repeated in every
  // row, and an absent request gives all nulls.
  if (find_column(answer, "catalog")) {
    QUARN_ASSIGN_OR_RETURN(cat, utf8_column(answer, "catalog"));
  } else {
    cat = constant_utf8_column(n, catalog);
  }
  return build(schemas_schema(), n, {std::move(schem), std::move(cat)}, "schemas");
}

Result<BatchPtr> reshape_tables(const arrow::RecordBatch& answer,
                                const std::optional<std::string_view>& catalog,
                                const std::optional<std::vector<std::string>>& table_types) {
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "tables"));
  const std::int64_t n = answer.num_rows();
  ArrayPtr cat;
  if (find_column(answer, "catalogName")) {
    QUARN_ASSIGN_OR_RETURN(cat, utf8_column(answer, "catalogName"));
  } else {
    cat = constant_utf8_column(n, catalog);
  }
  QUARN_ASSIGN_OR_RETURN(ArrayPtr schem, utf8_column(answer, "namespace"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr name, utf8_column(answer, "tableName"));
  ArrayPtr type;
  // Without a tableType column, every row is typed "TABLE", which keeps the non-nullable
  // TABLE_TYPE filled and lets the type filter match "TABLE".
  if (find_column(answer, "tableType")) {
    QUARN_ASSIGN_OR_RETURN(type, utf8_column(answer, "tableType"));
  } else {
    type = constant_utf8_column(n, std::string_view("TABLE"));
  }
  QUARN_ASSIGN_OR_RETURN(ArrayPtr remarks, utf8_column_or_empty(answer, "remarks"));
  ArrayPtr null_text = null_column(arrow::utf8(), n);
  QUARN_ASSIGN_OR_RETURN(BatchPtr batch,
                         build(tables_schema(), n,
                               {std::move(cat), std::move(schem), std::move(name), std::move(type),
                                std::move(remarks), null_text, null_text, null_text, null_text,
                                null_text},
                               "tables"));
  // Filtering runs before sorting, so only the kept rows are sorted.
  if (table_types) {
    QUARN_ASSIGN_OR_RETURN(batch, filter_tables_by_type(batch, *table_types));
  }
  return sort_tables(batch);
}

Result<BatchPtr> reshape_columns(const arrow::RecordBatch& answer,
                                 const std::optional<std::string_view>& catalog) {
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "columns"));
  const std::int64_t n = answer.num_rows();
  ArrayPtr cat;
  if (find_column(answer, "catalogName")) {
    QUARN_ASSIGN_OR_RETURN(cat, utf8_column(answer, "catalogName"));
  } else {
    cat = constant_utf8_column(n, catalog);
  }
  QUARN_ASSIGN_OR_RETURN(ArrayPtr schem, utf8_column(answer, "namespace"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr table, utf8_column(answer, "tableName"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr column, utf8_column(answer, "col_name"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr type_name, utf8_column(answer, "columnType"));
  // DATA_TYPE is derived from the same columnType text that is returned as TYPE_NAME.
  ArrayPtr data_type = jdbc_type_codes(static_cast<const arrow::StringArray&>(*type_name));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr size, int32_column(answer, "columnSize"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr digits, int32_column(answer, "decimalDigits"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr radix, int32_column(answer, "radix"));

  ArrayPtr nullable;
  // The isNullable text gives 0 for "false" and 1 for "true". A null or any other text gives 2, as
  // does a missing column.
  if (std::optional<int> idx = find_column(answer, "isNullable")) {
    arrow::Result<ArrayPtr> text = cast_to_utf8(answer.column(*idx));
    if (!text.ok()) return data_loss(fmt::format("cast isNullable: {}", text.status().ToString()));
    const auto& strings = static_cast<const arrow::StringArray&>(**text);
    arrow::Int32Builder b;
    if (!b.Reserve(n).ok()) throw std::bad_alloc();
    for (std::int64_t i = 0; i < n; ++i) {
      std::int32_t code = 2;
      if (strings.IsValid(i)) {
        std::string_view v = strings.GetView(i);
        code = v == "false" ? 0 : v == "true" ? 1 : 2;
      }
      b.UnsafeAppend(code);
    }
    nullable = finish(b);
  } else {
    nullable = constant_int32_column(n, 2);
  }
  QUARN_ASSIGN_OR_RETURN(ArrayPtr remarks, utf8_column_or_empty(answer, "remarks"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr ordinal, int32_column(answer, "ordinalPosition"));
  // The same isNullable column is read a second time, this time as the YES, NO or "" text.
  QUARN_ASSIGN_OR_RETURN(ArrayPtr is_nullable, yes_no_column(answer, "isNullable", ""));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr auto_inc, yes_no_column(answer, "isAutoIncrement", "NO"));
  ArrayPtr null_text = null_column(arrow::utf8(), n);
  ArrayPtr null_int32 = null_column(arrow::int32(), n);
  // The order must follow columns_schema field by field. BUFFER_LENGTH is filled as an all-null
  // int8 column, matching its declared type.
  return build(columns_schema(), n,
               {std::move(cat), std::move(schem), std::move(table), std::move(column),
                std::move(data_type), std::move(type_name), std::move(size),
                null_column(arrow::int8(), n), std::move(digits), std::move(radix),
                std::move(nullable), std::move(remarks), null_text, null_int32, null_int32,
                null_int32, std::move(ordinal), std::move(is_nullable), null_text, null_text,
                null_text, null_column(arrow::int16(), n), std::move(auto_inc)},
               "columns");
}

Result<BatchPtr> reshape_primary_keys(const arrow::RecordBatch& answer) {
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "primary_keys"));
  // Every text column is read as-is, so a missing tableName or col_name fails on the non-nullable
  // fields once there are rows.
  QUARN_ASSIGN_OR_RETURN(ArrayPtr cat, utf8_column(answer, "catalogName"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr schem, utf8_column(answer, "namespace"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr table, utf8_column(answer, "tableName"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr column, utf8_column(answer, "col_name"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr seq, int32_column(answer, "keySeq"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr name, utf8_column(answer, "constraintName"));
  return build(primary_keys_schema(), answer.num_rows(),
               {std::move(cat), std::move(schem), std::move(table), std::move(column),
                std::move(seq), std::move(name)},
               "primary_keys");
}

Result<BatchPtr> reshape_foreign_keys(const arrow::RecordBatch& answer) {
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "foreign_keys"));
  const std::int64_t n = answer.num_rows();
  QUARN_ASSIGN_OR_RETURN(ArrayPtr pk_cat, utf8_column(answer, "parentCatalogName"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr pk_schem, utf8_column(answer, "parentNamespace"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr pk_table, utf8_column(answer, "parentTableName"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr pk_column, utf8_column(answer, "parentColName"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr fk_cat, utf8_column(answer, "catalogName"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr fk_schem, utf8_column(answer, "namespace"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr fk_table, utf8_column(answer, "tableName"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr fk_column, utf8_column(answer, "col_name"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr seq, int32_column(answer, "keySeq"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr fk_name, utf8_column(answer, "constraintName"));
  // deferrability is parsed leniently. UPDATE_RULE, DELETE_RULE and PK_NAME are left null.
  QUARN_ASSIGN_OR_RETURN(ArrayPtr deferrability, int16_column(answer, "deferrability"));
  ArrayPtr null_int16 = null_column(arrow::int16(), n);
  return build(foreign_keys_schema(), n,
               {std::move(pk_cat), std::move(pk_schem), std::move(pk_table), std::move(pk_column),
                std::move(fk_cat), std::move(fk_schem), std::move(fk_table), std::move(fk_column),
                std::move(seq), null_int16, null_int16, std::move(fk_name),
                null_column(arrow::utf8(), n), std::move(deferrability)},
               "foreign_keys");
}

// FUNCTION_TYPE is a constant 1 for every row.
Result<BatchPtr> reshape_functions(const arrow::RecordBatch& answer) {
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "functions"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr cat, utf8_column(answer, "routine_catalog"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr schem, utf8_column(answer, "routine_schema"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr name, utf8_column(answer, "routine_name"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr remarks, utf8_column(answer, "comment"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr specific, utf8_column(answer, "specific_name"));
  return build(functions_schema(), answer.num_rows(),
               {std::move(cat), std::move(schem), std::move(name), std::move(remarks),
                constant_int16_column(answer.num_rows(), 1), std::move(specific)},
               "functions");
}

Result<BatchPtr> reshape_procedures(const arrow::RecordBatch& answer) {
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "procedures"));
  const std::int64_t n = answer.num_rows();
  QUARN_ASSIGN_OR_RETURN(ArrayPtr cat, utf8_column(answer, "routine_catalog"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr schem, utf8_column(answer, "routine_schema"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr name, utf8_column(answer, "routine_name"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr remarks, utf8_column(answer, "comment"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr specific, utf8_column(answer, "specific_name"));
  ArrayPtr null_text = null_column(arrow::utf8(), n);
  // The three RESERVED fields are null, and PROCEDURE_TYPE is a constant 1.
  return build(procedures_schema(), n,
               {std::move(cat), std::move(schem), std::move(name), null_text, null_text, null_text,
                std::move(remarks), constant_int16_column(n, 1), std::move(specific)},
               "procedures");
}

Result<BatchPtr> reshape_procedure_columns(const arrow::RecordBatch& answer) {
  QUARN_RETURN_IF_ERROR(check_row_count(answer, "procedure_columns"));
  const std::int64_t n = answer.num_rows();
  QUARN_ASSIGN_OR_RETURN(ArrayPtr cat, utf8_column(answer, "specific_catalog"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr schem, utf8_column(answer, "specific_schema"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr proc, utf8_column(answer, "specific_name"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr column, utf8_column(answer, "parameter_name"));
  // specific_name fills both PROCEDURE_NAME and SPECIFIC_NAME.
  ArrayPtr specific = proc;
  std::optional<ArrayPtr> mode_col;
  std::optional<ArrayPtr> result_col;
  // Both columns are optional. When both are missing, every row gets the column type 0.
  if (find_column(answer, "parameter_mode")) {
    QUARN_ASSIGN_OR_RETURN(mode_col, utf8_column(answer, "parameter_mode"));
  }
  if (find_column(answer, "is_result")) {
    QUARN_ASSIGN_OR_RETURN(result_col, utf8_column(answer, "is_result"));
  }
  arrow::Int16Builder column_type;
  if (!column_type.Reserve(n).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < n; ++i) {
    std::int16_t code = 0;
    const auto* is_result = result_col ? static_cast<const arrow::StringArray*>(result_col->get()) : nullptr;
    const auto* mode = mode_col ? static_cast<const arrow::StringArray*>(mode_col->get()) : nullptr;
    // is_result equal to "yes" in any ASCII case gives 5 and overrides the mode. Otherwise the
    // mode must match case-sensitively: "IN" gives 1, "INOUT" 2, "OUT" 4, and "in" or an unknown
    // mode gives 0.
    if (is_result && is_result->IsValid(i) && util::iequals_ascii(is_result->GetView(i), "yes")) {
      code = 5;
    } else if (mode && mode->IsValid(i)) {
      std::string_view m = mode->GetView(i);
      code = m == "IN" ? 1 : m == "INOUT" ? 2 : m == "OUT" ? 4 : 0;
    }
    column_type.UnsafeAppend(code);
  }
  QUARN_ASSIGN_OR_RETURN(ArrayPtr type_name, utf8_column(answer, "data_type"));
  const auto& type_texts = static_cast<const arrow::StringArray&>(*type_name);
  ArrayPtr data_type = jdbc_type_codes(type_texts);
  QUARN_ASSIGN_OR_RETURN(ArrayPtr precision, int32_column(answer, "numeric_precision"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr scale, int16_column(answer, "numeric_scale"));
  arrow::Int16Builder radix;
  if (!radix.Reserve(n).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < n; ++i) {
    if (type_texts.IsNull(i)) {
      radix.UnsafeAppendNull();
      continue;
    }
    // The lowercased type is cut at the first space or '(': "decimal(10,2)" gives radix 10,
    // "double precision" gives 2, and "int" or a null type gives null.
    std::string head = util::ascii_lower(type_texts.GetView(i));
    head = head.substr(0, head.find_first_of(" ("));
    if (head == "dec" || head == "decimal" || head == "numeric") {
      radix.UnsafeAppend(10);
    } else if (head == "real" || head == "float" || head == "double") {
      radix.UnsafeAppend(2);
    } else {
      radix.UnsafeAppendNull();
    }
  }
  QUARN_ASSIGN_OR_RETURN(ArrayPtr octets, int32_column(answer, "character_octet_length"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr ordinal, int32_column(answer, "ordinal_position"));
  QUARN_ASSIGN_OR_RETURN(ArrayPtr remarks, utf8_column(answer, "comment"));
  ArrayPtr null_int32 = null_column(arrow::int32(), n);
  // NULLABLE is a constant 2, IS_NULLABLE is "", and LENGTH, SQL_DATA_TYPE and SQL_DATETIME_SUB
  // are null.
  return build(procedure_columns_schema(), n,
               {std::move(cat), std::move(schem), std::move(proc), std::move(column),
                finish(column_type), std::move(data_type), std::move(type_name),
                std::move(precision), null_int32, std::move(scale), finish(radix),
                constant_int32_column(n, 2), std::move(remarks), null_column(arrow::utf8(), n),
                null_int32, null_int32, std::move(octets), std::move(ordinal),
                constant_utf8_column(n, std::string_view("")), std::move(specific)},
               "procedure_columns");
}

// Keeps rows whose TABLE_TYPE equals any wanted type, ignoring ASCII case. A null type is dropped,
// and an empty wanted list drops every row.
Result<BatchPtr> filter_tables_by_type(const BatchPtr& batch, std::span<const std::string> table_types) {
  std::optional<int> idx = find_column(*batch, "TABLE_TYPE");
  if (!idx) return data_loss("filter_tables_by_type: missing TABLE_TYPE");
  if (arrow::Status st = ensure_arrow_compute(); !st.ok()) {
    return data_loss(fmt::format("filter_tables_by_type: {}", st.ToString()));
  }
  const ArrayPtr& column = batch->column(*idx);
  // reshape_tables builds TABLE_TYPE as Utf8, so this check fails only for a batch from elsewhere.
  if (column->type_id() != arrow::Type::STRING) return data_loss("TABLE_TYPE is not Utf8");
  const auto& types = static_cast<const arrow::StringArray&>(*column);
  arrow::BooleanBuilder keep;
  if (!keep.Reserve(types.length()).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < types.length(); ++i) {
    bool hit = false;
    if (types.IsValid(i)) {
      std::string_view v = types.GetView(i);
      for (const std::string& wanted : table_types) {
        if (util::iequals_ascii(v, wanted)) {
          hit = true;
          break;
        }
      }
    }
    keep.UnsafeAppend(hit);
  }
  arrow::Result<arrow::Datum> filtered =
      arrow::compute::Filter(arrow::Datum(batch), arrow::Datum(finish(keep)));
  if (!filtered.ok()) {
    return data_loss(fmt::format("filter_tables_by_type: {}", filtered.status().ToString()));
  }
  return filtered->record_batch();
}

Result<BatchPtr> filter_foreign_keys_by_parent(const BatchPtr& batch, const ParentTable& parent) {
  // The batch is returned untouched when the parent leaves nothing to narrow or there are no rows,
  // which also skips the compute initialisation.
  if (!parent.narrows() || batch->num_rows() == 0) return batch;
  if (arrow::Status st = ensure_arrow_compute(); !st.ok()) {
    return data_loss(fmt::format("filter_foreign_keys_by_parent: {}", st.ToString()));
  }
  struct Part {
    const arrow::StringArray* column;
    std::u32string wanted;
  };
  std::vector<Part> parts;
  // Only the parts whose value is present take part. An absent schema, for example, matches any
  // PKTABLE_SCHEM.
  for (auto [name, value] : {std::pair{"PKTABLE_CAT", &parent.catalog}, std::pair{"PKTABLE_SCHEM", &parent.schema},
                             std::pair{"PKTABLE_NAME", &parent.table}}) {
    if (!*value) continue;
    std::optional<int> idx = find_column(*batch, name);
    if (!idx) return data_loss(fmt::format("filter_foreign_keys_by_parent: missing {}", name));
    const ArrayPtr& column = batch->column(*idx);
    if (column->type_id() != arrow::Type::STRING) return data_loss(fmt::format("{} is not Utf8", name));
    // The wanted value is lowered once; each cell is lowered per row in the loop below.
    parts.push_back({static_cast<const arrow::StringArray*>(column.get()), lower_code_points(**value)});
  }
  arrow::BooleanBuilder keep;
  if (!keep.Reserve(batch->num_rows()).ok()) throw std::bad_alloc();
  for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
    bool hit = true;
    for (const Part& part : parts) {
      // Every present part must match. A null cell in any compared column drops the row.
      if (part.column->IsNull(i) || lower_code_points(part.column->GetView(i)) != part.wanted) {
        hit = false;
        break;
      }
    }
    keep.UnsafeAppend(hit);
  }
  arrow::Result<arrow::Datum> filtered =
      arrow::compute::Filter(arrow::Datum(batch), arrow::Datum(finish(keep)));
  if (!filtered.ok()) {
    return data_loss(fmt::format("filter_foreign_keys_by_parent: {}", filtered.status().ToString()));
  }
  return filtered->record_batch();
}

Result<BatchPtr> sort_tables(const BatchPtr& batch) {
  // A zero- or one-row batch is already in order, so it is returned without the compute
  // initialisation.
  if (batch->num_rows() < 2) return batch;
  if (arrow::Status st = ensure_arrow_compute(); !st.ok()) {
    return data_loss(fmt::format("sort_tables lexsort: {}", st.ToString()));
  }
  using arrow::compute::SortKey;
  using arrow::compute::SortOrder;
  constexpr auto kFirst = arrow::compute::NullPlacement::AtStart;
  // The sort keys are TABLE_TYPE, then catalog, schema and name, each ascending with nulls first.
  arrow::compute::SortOptions options({SortKey("TABLE_TYPE", SortOrder::Ascending, kFirst),
                                       SortKey("TABLE_CAT", SortOrder::Ascending, kFirst),
                                       SortKey("TABLE_SCHEM", SortOrder::Ascending, kFirst),
                                       SortKey("TABLE_NAME", SortOrder::Ascending, kFirst)});
  arrow::Result<ArrayPtr> indices = arrow::compute::SortIndices(arrow::Datum(batch), options);
  if (!indices.ok()) return data_loss(fmt::format("sort_tables lexsort: {}", indices.status().ToString()));
  std::vector<ArrayPtr> columns;
  columns.reserve(batch->num_columns());
  // The same index array is applied to each column, so the rows stay aligned.
  for (const ArrayPtr& column : batch->columns()) {
    arrow::Result<arrow::Datum> taken = arrow::compute::Take(arrow::Datum(column), arrow::Datum(*indices));
    if (!taken.ok()) return data_loss(fmt::format("sort_tables take: {}", taken.status().ToString()));
    columns.push_back(taken->make_array());
  }
  BatchPtr sorted = arrow::RecordBatch::Make(batch->schema(), batch->num_rows(), std::move(columns));
  if (arrow::Status st = sorted->Validate(); !st.ok()) {
    return data_loss(fmt::format("sort_tables build: {}", st.ToString()));
  }
  return sorted;
}

Result<std::shared_ptr<arrow::StringArray>> listed_catalog_names(const arrow::RecordBatch& listing,
                                                                 std::string_view statement_id) {
  // Only the first column is examined, and it must be Utf8. The error is tagged with the listing's
  // statement id.
  if (listing.num_columns() < 1 || listing.column(0)->type_id() != arrow::Type::STRING) {
    return std::unexpected(data_loss("TABLE_CAT is not Utf8").error().of_statement(statement_id));
  }
  return std::static_pointer_cast<arrow::StringArray>(listing.column(0));
}

// --- The reshaping reader ---------------------------------------------------

boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> ThriftShapeReader::schema() {
  // Returns the stored schema at once, without waiting on the inner reader.
  co_return schema_;
}

// Any error other than bad_alloc is passed through as the reshape returned it.
Result<BatchPtr> reshape_guarded(const ReshapeFn& reshape, const arrow::RecordBatch& answer) {
  try {
    return reshape(answer);
  } catch (const std::bad_alloc&) {
    // A batch of bufferless (null-typed) columns can declare billions of
    // rows for almost no bytes; filling them must fail the read, not the
    // process.
    return data_loss(fmt::format("reshape: an answer batch of {} rows does not fit in memory",
                                 answer.num_rows()));
  }
}

boost::asio::awaitable<Result<BatchPtr>> ThriftShapeReader::next_batch() {
  // A null answer batch marks the end of the inner stream and is passed on as the end of this one.
  // Errors from the inner reader return unchanged.
  QUARN_CO_ASSIGN_OR_RETURN(BatchPtr answer, co_await inner_->next_batch());
  if (!answer) co_return BatchPtr{};
  co_return reshape_guarded(reshape_, *answer);
}

}  // namespace quarn::metadata
