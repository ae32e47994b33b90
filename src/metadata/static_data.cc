/*
 * Builds the two catalog results that need no server call, each as one in-memory record batch
 * behind a MemoryBatchReader. The type-information table is made column by column from the
 * constant row table kTypes, using the generic column helper for per-row values and shared null or
 * constant columns for the rest. Each call returns a new reader, while the schemas are the shared
 * ones from schemas.h.
 */
#include "metadata/static_data.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <arrow/array.h>
#include <arrow/builder.h>

#include "metadata/schemas.h"
#include "metadata/thrift_shape.h"

namespace quarn::metadata {

namespace {

// One row of the type-information result; the generic column helper reads each field, one column
// at a time.
struct TypeInfoRow {
  std::string_view name;
  std::int32_t data_type;
  // An absent precision becomes a null PRECISION cell, for example for STRING or DATE.
  std::optional<std::int32_t> precision;
  // Copied as-is into SEARCHABLE.
  std::int16_t searchable;
  // Selects NUM_PREC_RADIX: 10 for numeric rows and null for the others. It is also read, negated,
  // for UNSIGNED_ATTRIBUTE.
  bool numeric;
  bool case_sensitive;
};

// DATA_TYPE values are this table's own, not those of the type-name mapping.
constexpr TypeInfoRow kTypes[] = {
    {"VOID", 0, std::nullopt, 3, false, false},
    {"BOOLEAN", 16, std::nullopt, 3, false, false},
    {"STRING", 12, std::nullopt, 3, false, true},
    {"BINARY", -2, std::nullopt, 3, false, false},
    {"TINYINT", -6, 3, 3, true, false},
    {"SMALLINT", 5, 5, 3, true, false},
    {"INT", 4, 10, 3, true, false},
    {"BIGINT", -5, 19, 3, true, false},
    {"FLOAT", 6, 7, 3, true, false},
    {"DOUBLE", 8, 15, 3, true, false},
    {"DECIMAL", 3, 38, 3, true, false},
    {"DATE", 91, std::nullopt, 3, false, false},
    {"TIMESTAMP", 93, std::nullopt, 3, false, false},
    {"ARRAY", 2003, std::nullopt, 0, false, false},
    {"MAP", 2000, std::nullopt, 0, false, false},
    {"STRUCT", 2002, std::nullopt, 0, false, false},
    {"CHAR", 1, std::nullopt, 3, false, false},
    {"VARCHAR", 12, std::nullopt, 3, false, false},
    {"INTERVAL_YEAR_MONTH", 1111, std::nullopt, 3, false, false},
    {"INTERVAL_DAY_TIME", 1111, std::nullopt, 3, false, false},
};

// The row count shared by every column, so the columns and the batch length agree.
constexpr std::int64_t kRows = std::size(kTypes);

// The column's type is chosen at compile time. When value_of returns something with has_value(),
// such as the optional precision, an empty value appends a null; a plain value is appended
// directly. A failed append or finish is reported as memory exhaustion.
template <class Builder, class F>
ArrayPtr column(F&& value_of) {
  Builder b;
  for (const TypeInfoRow& row : kTypes) {
    auto v = value_of(row);
    arrow::Status st;
    if constexpr (requires { v.has_value(); }) {
      st = v ? b.Append(*v) : b.AppendNull();
    } else {
      st = b.Append(v);
    }
    if (!st.ok()) throw std::bad_alloc();
  }
  ArrayPtr out;
  if (!b.Finish(&out).ok()) throw std::bad_alloc();
  return out;
}

}  // namespace

std::unique_ptr<reader::ResultReader> build_type_info_batch() {
  const auto& schema = type_info_schema();
  using std::int16_t;
  // The null and constant columns are built once and placed in several positions of the batch;
  // sharing an immutable array between columns is allowed.
  ArrayPtr null_text = null_column(arrow::utf8(), kRows);
  ArrayPtr null_int32 = null_column(arrow::int32(), kRows);
  ArrayPtr false_column = column<arrow::BooleanBuilder>([](const TypeInfoRow&) { return false; });
  ArrayPtr zero16 = constant_int16_column(kRows, 0);
  // The entries must follow type_info_schema field by field: name, data type, precision, three
  // null text fields, NULLABLE fixed at 1, then the flags. Validate below catches a type or length
  // mismatch.
  std::vector<ArrayPtr> columns = {
      column<arrow::StringBuilder>([](const TypeInfoRow& r) { return r.name; }),
      column<arrow::Int32Builder>([](const TypeInfoRow& r) { return r.data_type; }),
      column<arrow::Int32Builder>([](const TypeInfoRow& r) { return r.precision; }),
      null_text,
      null_text,
      null_text,
      constant_int16_column(kRows, 1),
      column<arrow::BooleanBuilder>([](const TypeInfoRow& r) { return r.case_sensitive; }),
      column<arrow::Int16Builder>([](const TypeInfoRow& r) { return r.searchable; }),
      column<arrow::BooleanBuilder>([](const TypeInfoRow& r) { return !r.numeric; }),
      false_column,
      false_column,
      null_text,
      zero16,
      zero16,
      null_int32,
      null_int32,
      column<arrow::Int32Builder>([](const TypeInfoRow& r) {
        return r.numeric ? std::optional<std::int32_t>(10) : std::nullopt;
      }),
  };
  auto batch = arrow::RecordBatch::Make(schema, kRows, std::move(columns));
  // A mismatch here can only come from this file's construction, so it is raised as a logic error
  // rather than returned as a data-loss result.
  if (!batch->Validate().ok()) {
    throw std::logic_error("type_info batch construction must match its static schema");
  }
  return std::make_unique<reader::MemoryBatchReader>(schema, std::vector<BatchPtr>{std::move(batch)});
}

std::unique_ptr<reader::ResultReader> build_table_types_batch(const std::vector<std::string>& names) {
  const auto& schema = table_types_schema();
  // The names are appended in the order given. An empty vector yields a valid zero-row batch.
  arrow::StringBuilder b;
  ArrayPtr column;
  if (!b.AppendValues(names).ok() || !b.Finish(&column).ok()) {
    throw std::logic_error("table_types batch construction must succeed");
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(names.size()), {column});
  return std::make_unique<reader::MemoryBatchReader>(schema, std::vector<BatchPtr>{std::move(batch)});
}

}  // namespace quarn::metadata
