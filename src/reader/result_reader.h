// The reader interface behind every result.
//
// A reader is owned by exactly one consumer (a ResultStream or a reader that
// wraps it); at most one of its operations runs at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"
#include "telemetry/chunk_details.h"

namespace quarn::reader {

// The download statistics a reader reports for telemetry.
using ChunkDetails = telemetry::ChunkDetails;

// How a result's requests are stopped by someone other than its consumer: by
// the statement handles when the caller closes the statement the result
// belongs to, or executes it again, while the result may still be read.
// Every member may be called from any thread, also while the consumer is in
// one of the reader's operations, and does nothing once the reader is gone
// (holders keep it weakly). Each returns only once no request of the result
// can leave the process any more (client::RequestGate): requests already on
// the wire finish.
class ResultSwitch {
 public:
  virtual ~ResultSwitch() = default;
  // The statement was closed by the caller: no new request for the result
  // (no link fetch or refresh, no download or retry, no chunk request).
  // What the reader holds or receives from requests already on the wire is
  // still read; the first read that would need a new request, or whose
  // answer says the statement or its result is gone, fails with
  // statement_closed_by_caller, logged at debug only, and so does every
  // later one.
  virtual void statement_closed() noexcept = 0;
  // As ResultReader::abandon, for a front end that refuses the result's
  // stream from now on.
  virtual void abandon() noexcept = 0;
};

// The error that ends the read of a result whose statement the caller
// closed (InvalidStatementHandle, naming the statement), marked as such
// (QuarnError::closed_by_caller).
QuarnError statement_closed_by_caller(std::string_view statement_id);

// The error is statement_closed_by_caller's, or a copy of it: known by its
// mark, whatever its text says.
bool is_statement_closed_by_caller(const QuarnError& error) noexcept;

class ResultReader {
 public:
  virtual ~ResultReader() = default;

  virtual boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() = 0;
  // The next batch; nullptr at the end of the result.
  virtual boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() = 0;
  virtual std::optional<ChunkDetails> chunk_details() const { return std::nullopt; }
  // The consumer reads no more. From the return on, no request of the
  // reader leaves the process (a link fetch or refresh, a download or its
  // retry: each carries the result's client::RequestGate, which this
  // closes); requests already sent may finish and their outcomes are
  // dropped, logged at debug only. Idempotent; blocks only while a request
  // that passed the gate is being written; callable from any thread while
  // background work runs, but not during one of the reader's own
  // operations. Later operations fail or end.
  virtual void abandon() noexcept {}
  // The reader's switch (see ResultSwitch), valid for as long as a holder
  // keeps it; null for a reader that makes no request.
  virtual std::shared_ptr<ResultSwitch> result_switch() const { return nullptr; }
};

// A result without batches: its schema, then the end at once.
class EmptyReader final : public ResultReader {
 public:
  explicit EmptyReader(std::shared_ptr<arrow::Schema> schema) : schema_(std::move(schema)) {}
  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override;
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override;

 private:
  std::shared_ptr<arrow::Schema> schema_;
};

// Batches already in memory, handed out in order and released as they go.
// No operation fails.
class MemoryBatchReader final : public ResultReader {
 public:
  MemoryBatchReader(std::shared_ptr<arrow::Schema> schema,
                    std::vector<std::shared_ptr<arrow::RecordBatch>> batches);
  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override;
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override;

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::deque<std::shared_ptr<arrow::RecordBatch>> batches_;
};

}  // namespace quarn::reader
