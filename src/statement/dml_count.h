// DML row counts: how a data-modifying statement's row-count result is
// recognised, and how the modified-row count is read from it.
//
// A result is a DML count result when it has at least one column, every
// column is named "num_affected_rows", "num_inserted_rows",
// "num_updated_rows" or "num_deleted_rows" (compared byte for byte), and one
// of them is "num_affected_rows". Only that column is ever read, and only
// from a first batch of exactly one row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>
#include <boost/asio/awaitable.hpp>

#include "client/rest_records.h"
#include "client/vesk/transport.h"
#include "quarn_error.h"
#include "reader/reader_factory.h"
#include "reader/result_stream.h"

namespace quarn::statement {

inline constexpr std::string_view kNumAffectedRows = "num_affected_rows";

// The position of the first "num_affected_rows" column when `names` form a
// DML count schema; none otherwise (also for an empty list). Pure.
std::optional<std::size_t> dml_count_column(std::span<const std::string> names);

// Whether a result manifest describes a DML count result. Pure, never fails.
bool is_dml_count_schema(const client::ResultManifest& manifest);
// The same rule over an Arrow schema's field names.
bool is_dml_count_schema(const arrow::Schema& schema);

// The value of column `column` in the only row of `batch`: none when the
// batch does not have exactly one row, the value is null, or the column is
// not a signed integer of 8 to 64 bits.
std::optional<std::int64_t> dml_count_from_batch(const arrow::RecordBatch& batch, std::size_t column);

// Reads the modified-row count from the first batch of `stream` and keeps that
// batch in the stream, so the consumer's first next_batch still returns it.
//
// Yields none at once, reading nothing, when the stream's schema is not a DML
// count schema or a batch was already handed out. Otherwise reads one batch:
// at the end of the result the stream is left finished (the consumer's first
// call yields the end); a reader error is returned unchanged and stays the
// stream's error. The count is none unless that batch has exactly one row
// holding a non-null signed integer in the first "num_affected_rows" column.
//
// Callers read the counts before attaching the statement's telemetry
// recorder to the stream, so that an empty result is reported when the
// consumer reaches its end, not while the count is read.
//
// Takes the stream exclusively; `stream` must outlive the operation.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> read_dml_counts(
    reader::ResultStream& stream);

// Completes `response.status.num_modified_rows` when the server left it out
// of a DML count result (by its manifest): builds a reader of the response
// through `factory` (the response stays whole) and reads the count as
// read_dml_counts does. Nothing happens when the count is present or the
// manifest is absent or not a DML count schema; every failure inside (a
// response that is not finished, a reader error) leaves the count absent.
// `factory` and `response` must outlive the operation.
boost::asio::awaitable<void> complete_modified_row_count(reader::ReaderFactory& factory,
                                                         client::StatementResponse& response);

}  // namespace quarn::statement
