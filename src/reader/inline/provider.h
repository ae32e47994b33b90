// InlineArrowProvider: the reader of a result that arrived whole inside the
// statement response (one Arrow IPC attachment). All parsing happens at
// construction; afterwards it hands out batches held in memory, in stream
// order, and never talks to the server.
//
// Owned by one consumer; neither operation suspends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include <arrow/buffer.h>

#include "logging/span.h"
#include "quarn_error.h"
#include "reader/result_reader.h"
#include "reader/ipc/arrow_parser.h"

namespace quarn::reader {

class InlineArrowProvider final : public ResultReader {
 public:
  // Parses `attachment` (taken over; released when construction ends) and
  // trims the batches to `total_row_count` rows when it is present and not
  // negative (a zero-copy slice of the batch that crosses it; later batches
  // dropped). Fails with Internal "Failed to parse inline Arrow data: {}"
  // (the parser error's text form) when the attachment does not parse, and
  // with DataLoss (result_shortfall) when it holds fewer rows than
  // `total_row_count`. Its events carry `span`.
  static Result<std::unique_ptr<InlineArrowProvider>> create(
      std::string_view statement_id, std::shared_ptr<arrow::Buffer> attachment,
      CompressionCodec compression, std::optional<std::int64_t> total_row_count,
      std::shared_ptr<arrow::Schema> fallback_schema = nullptr,
      const logging::SpanContext* span = nullptr);

  // The first kept batch's schema; without one the stream's own schema, then
  // `fallback_schema` (the manifest's); only without any of them it fails with
  // InvalidArgument "Schema not available for inline result". A valid empty
  // result is not an error.
  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override;
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override;

 private:
  InlineArrowProvider() = default;

  std::deque<std::shared_ptr<arrow::RecordBatch>> batches_;
  // Null when neither a batch, the stream nor the manifest gave one.
  std::shared_ptr<arrow::Schema> schema_;
};

// Keeps the first `total_row_count` rows of `batches` (all of them when it is
// absent or negative); never pads.
std::vector<std::shared_ptr<arrow::RecordBatch>> trim_to_row_count(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
    std::optional<std::int64_t> total_row_count);

}  // namespace quarn::reader
