// The reader interface behind every result.
//
// A reader is owned by exactly one consumer (a ResultStream or a reader that
// wraps it); at most one of its operations runs at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"
#include "telemetry/chunk_details.h"

namespace quarn::reader {

// The download statistics a reader reports for telemetry.
using ChunkDetails = telemetry::ChunkDetails;

class ResultReader {
 public:
  virtual ~ResultReader() = default;

  virtual boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() = 0;
  // The next batch; nullptr at the end of the result.
  virtual boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() = 0;
  virtual std::optional<ChunkDetails> chunk_details() const { return std::nullopt; }
  // The consumer reads no more. From the return on, no background work of
  // the reader starts a request (a link fetch or refresh, a download or its
  // retry); requests in flight may finish and their outcomes are dropped,
  // logged at debug only. Idempotent; never blocks; callable from any thread
  // while background work runs, but not during one of the reader's own
  // operations. Later operations fail or end.
  virtual void abandon() noexcept {}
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
