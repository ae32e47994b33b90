/*
 * Implements the closed-by-caller error helpers and the two readers that need no I/O: EmptyReader
 * reports its end at once, and MemoryBatchReader hands out its stored batches front first.
 */
#include "reader/result_reader.h"

#include <arrow/record_batch.h>
#include <fmt/format.h>

namespace quarn::reader {

namespace {
constexpr std::string_view kClosedByCaller =
    " was closed before its result was read to the end (the statement closed or executed again, "
    "or its submitted handle closed or dropped): no more of its result is served";
}  // namespace

// An empty id yields "The statement ..." and leaves query_id unset; otherwise the id appears in
// the message and as query_id. The closed_by_caller mark, not the text, is what
// is_statement_closed_by_caller checks.
QuarnError statement_closed_by_caller(std::string_view statement_id) {
  QuarnError e = QuarnError::invalid_statement_handle();
  e.message = statement_id.empty() ? fmt::format("The statement{}", kClosedByCaller)
                                   : fmt::format("Statement {}{}", statement_id, kClosedByCaller);
  if (!statement_id.empty()) e.query_id = std::string(statement_id);
  e.closed_by_caller = true;
  return e;
}

bool is_statement_closed_by_caller(const QuarnError& error) noexcept { return error.closed_by_caller; }

boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> EmptyReader::schema() {
  co_return schema_;
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> EmptyReader::next_batch() {
  co_return std::shared_ptr<arrow::RecordBatch>{};
}

MemoryBatchReader::MemoryBatchReader(std::shared_ptr<arrow::Schema> schema,
                                     std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
    : schema_(std::move(schema)),
      batches_(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end())) {}

boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> MemoryBatchReader::schema() {
  co_return schema_;
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> MemoryBatchReader::next_batch() {
  // After the last batch every call returns nullptr again.
  if (batches_.empty()) co_return std::shared_ptr<arrow::RecordBatch>{};
  auto batch = std::move(batches_.front());
  batches_.pop_front();
  co_return batch;
}

}  // namespace quarn::reader
