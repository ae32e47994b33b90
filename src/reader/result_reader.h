// The reader interface behind every result, and the download statistics a
// reader reports for telemetry.
//
// A reader is owned by exactly one consumer (a ResultStream or a reader that
// wraps it); at most one of its operations runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"

namespace quarn::reader {

struct ChunkDetails {
  std::optional<std::int32_t> total_chunks_present;
  std::optional<std::int32_t> total_chunks_iterated;
  std::optional<std::chrono::nanoseconds> initial_chunk_latency;
  std::optional<std::chrono::nanoseconds> slowest_chunk_latency;
  std::optional<std::chrono::nanoseconds> sum_chunks_download_time;
};

class ResultReader {
 public:
  virtual ~ResultReader() = default;

  virtual boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() = 0;
  // The next batch; nullptr at the end of the result.
  virtual boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() = 0;
  virtual std::optional<ChunkDetails> chunk_details() const { return std::nullopt; }
};

}  // namespace quarn::reader
