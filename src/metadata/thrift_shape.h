// Reading the service's catalog answers and putting them into the fixed
// result-set shapes.
//
// Answers are found by column name (first match, letter case counts) and
// read through accessors with a fixed target type: a missing column becomes
// a fill column, a column of another type is converted leniently (a value
// that does not fit becomes null), and only a type that cannot be converted
// at all is an error. Every failure here is DataLoss with a message naming
// the step. Everything is a pure function of its inputs, safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"
#include "reader/result_reader.h"

namespace quarn::metadata {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using OptText = std::optional<std::string>;

// Registers Arrow's compute kernels (sorting, filtering, string functions)
// once per process; later calls cost one atomic load. An error means the
// kernels are unavailable and the compute calls that need them will fail.
arrow::Status ensure_arrow_compute();

// --- Column access ---------------------------------------------------------

std::optional<int> find_column(const arrow::RecordBatch& batch, std::string_view name);

Result<ArrayPtr> utf8_column(const arrow::RecordBatch& batch, std::string_view name);
Result<ArrayPtr> int16_column(const arrow::RecordBatch& batch, std::string_view name);
Result<ArrayPtr> int32_column(const arrow::RecordBatch& batch, std::string_view name);
// Nulls (and a missing column) become the empty text.
Result<ArrayPtr> utf8_column_or_empty(const arrow::RecordBatch& batch, std::string_view name);
// "true" -> "YES", "false" -> "NO", anything else (and null, and a missing
// column) -> `default_text`. Exact, case-sensitive comparison.
Result<ArrayPtr> yes_no_column(const arrow::RecordBatch& batch, std::string_view name,
                               std::string_view default_text);

// `type` is Utf8, Int8, Int16 or Int32.
ArrayPtr null_column(const std::shared_ptr<arrow::DataType>& type, std::int64_t n);
ArrayPtr constant_utf8_column(std::int64_t n, const std::optional<std::string_view>& text);
ArrayPtr constant_int16_column(std::int64_t n, std::int16_t value);
ArrayPtr constant_int32_column(std::int64_t n, std::int32_t value);

// --- Type codes -------------------------------------------------------------

// The JDBC type code of a type text: upper-cased, cut before the first "("
// or "<", trimmed; 1111 for names it does not know.
std::int16_t sql_type_to_jdbc_type(std::string_view type_text);

// --- Reshaping --------------------------------------------------------------

// One answer batch in, one result-set batch out.
using ReshapeFn = std::function<Result<BatchPtr>(const arrow::RecordBatch&)>;

Result<BatchPtr> reshape_catalogs(const arrow::RecordBatch& answer);
Result<BatchPtr> reshape_schemas(const arrow::RecordBatch& answer,
                                 const std::optional<std::string_view>& catalog);
// Fills, filters by `table_types` (when given, even empty) and sorts.
Result<BatchPtr> reshape_tables(const arrow::RecordBatch& answer,
                                const std::optional<std::string_view>& catalog,
                                const std::optional<std::vector<std::string>>& table_types);
Result<BatchPtr> reshape_columns(const arrow::RecordBatch& answer,
                                 const std::optional<std::string_view>& catalog);
Result<BatchPtr> reshape_primary_keys(const arrow::RecordBatch& answer);
Result<BatchPtr> reshape_foreign_keys(const arrow::RecordBatch& answer);
Result<BatchPtr> reshape_functions(const arrow::RecordBatch& answer);
Result<BatchPtr> reshape_procedures(const arrow::RecordBatch& answer);
Result<BatchPtr> reshape_procedure_columns(const arrow::RecordBatch& answer);

// Keeps the rows whose TABLE_TYPE equals one of `table_types` under ASCII
// case folding; order kept.
Result<BatchPtr> filter_tables_by_type(const BatchPtr& batch, std::span<const std::string> table_types);
// The referenced table a foreign-key listing is narrowed to; an absent part
// admits every value.
struct ParentTable {
  OptText catalog;
  OptText schema;
  OptText table;

  bool narrows() const { return catalog || schema || table; }
};
// Keeps the rows of a `foreign_keys_schema` batch whose PKTABLE_CAT,
// PKTABLE_SCHEM and PKTABLE_NAME equal the given parts of `parent`; order
// kept. Names are exact (no pattern characters) and compare as the catalog
// compares identifiers: without regard to case, under the same lower-case
// mapping as the LIKE matcher. A null never equals a given part.
Result<BatchPtr> filter_foreign_keys_by_parent(const BatchPtr& batch, const ParentTable& parent);
// Orders rows by TABLE_TYPE, TABLE_CAT, TABLE_SCHEM, TABLE_NAME (bytes,
// ascending, nulls first).
Result<BatchPtr> sort_tables(const BatchPtr& batch);
// The names in one batch of the catalog listing (its first column,
// TABLE_CAT), which a table listing matches on the client. A batch whose
// first column is missing or not Utf8 is DataLoss, an error of the
// listing's statement `statement_id` (QuarnError::of_statement).
Result<std::shared_ptr<arrow::StringArray>> listed_catalog_names(const arrow::RecordBatch& listing,
                                                                 std::string_view statement_id);

// --- The reshaping reader ---------------------------------------------------

// `reshape(answer)`, with an allocation failure (an answer declaring more
// rows than memory holds) turned into a DataLoss error.
Result<BatchPtr> reshape_guarded(const ReshapeFn& reshape, const arrow::RecordBatch& answer);

// Reshapes each batch of an answer's reader as it is pulled: one batch in,
// one batch out, in order; errors pass through unchanged. Reports the fixed
// schema without reading the answer.
class ThriftShapeReader final : public reader::ResultReader {
 public:
  ThriftShapeReader(std::unique_ptr<reader::ResultReader> inner, std::shared_ptr<arrow::Schema> schema,
                    ReshapeFn reshape)
      : inner_(std::move(inner)), schema_(std::move(schema)), reshape_(std::move(reshape)) {}

  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override;
  boost::asio::awaitable<Result<BatchPtr>> next_batch() override;
  void abandon() noexcept override {
    if (inner_) inner_->abandon();
  }
  std::shared_ptr<reader::ResultSwitch> result_switch() const override {
    return inner_ ? inner_->result_switch() : nullptr;
  }

 private:
  std::unique_ptr<reader::ResultReader> inner_;
  std::shared_ptr<arrow::Schema> schema_;
  ReshapeFn reshape_;
};

}  // namespace quarn::metadata
