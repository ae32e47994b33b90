// InlineArrowStreamingReader: the reader of an inline result that the
// service sends in several chunks. The statement response carries the first
// chunk; background stages fetch the following chunks, parse them and queue
// them on a bounded channel ahead of the consumer. The request for a chunk
// goes out as soon as the previous chunk's answer has arrived, while that
// chunk is still being parsed. Chunks are handed out in the order fetched.
//
// Memory is bounded in chunks: besides the one being handed out, at most
// inline_channel_capacity(inline_max_chunks_in_memory) + 1 chunks are held
// ahead of the consumer, counting the one being fetched, the one being
// parsed and the parsed ones waiting. A consumer that stops reading stops
// the fetching.
//
// Owned by one consumer; one operation at a time. After an error every later
// next_batch returns a copy of the same error; after the end, nullptr.
// Releasing the reader cancels the stages (a pending chunk request and any
// wait for room); no further request is sent. Release never blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/buffer.h>
#include <boost/asio/any_io_executor.hpp>

#include "client/request_gate.h"
#include "client/vesk/transport.h"
#include "quarn_error.h"
#include "reader/inline/chunk_plan.h"
#include "reader/result_reader.h"
#include "reader/ipc/arrow_parser.h"

namespace quarn::reader {

// Where the prefetch stages get further chunks from (the session's REST
// transport in production). Shared with the fetch stage; must be callable
// from its executor. One request at a time. A chunk's decode_attachment is
// called by the decode stage, once, so that the fetch stage can send the
// next request sooner; its error ends the result as a failed chunk request
// would.
class InlineChunkSource {
 public:
  virtual ~InlineChunkSource() = default;
  virtual std::string debug_string() const = 0;
  virtual boost::asio::awaitable<Result<client::InlineChunk>> get_inline_chunk(
      std::string statement_id, std::int64_t chunk_index, std::int64_t row_offset) = 0;
};

// The first chunk, as the statement response carries it.
struct InlineFirstChunk {
  std::shared_ptr<arrow::Buffer> attachment;
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  std::int64_t row_count = 0;
  std::int64_t next_chunk_index = 0;
};

// For a given inline_max_chunks_in_memory: one less than the number of
// chunks the prefetch stages may hold ahead of the consumer (0, 1, 2 give 1).
std::size_t inline_channel_capacity(std::uint64_t max_in_memory) noexcept;

// A chunk's parsed batches held against its chunk record's row_count: fewer
// rows fail with DataLoss (chunk_shortfall), more are cut to row_count (a
// zero-copy slice of the batch that crosses it). A negative row_count
// declares nothing.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> fit_to_chunk_record(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, std::int64_t chunk_index, std::int64_t row_count);

class InlineArrowStreamingReader final : public ResultReader {
 public:
  // Parses the first chunk (its error is returned unchanged, nothing is
  // started), refuses it unless it is chunk 0 at row_offset 0
  // (first_inline_action; DataLoss, nothing is started) and holds it against
  // its record (fit_to_chunk_record; a short first chunk fails the same
  // way), then starts the prefetch stages on `executor`, unless the first
  // chunk already holds every announced row. Does not wait. The schema is
  // the first batch's, else the first chunk's stream schema, else
  // `fallback_schema`. The reader's events carry `span`.
  //
  // Every answer, the first chunk's included, is held against its request
  // and the manifest's `totals` (next_inline_action): an answer that is not
  // the chunk asked for never becomes rows, no index is asked for twice,
  // the result never passes total_row_count and no chunk is asked for once
  // it is reached, and one that ends short of it (or of total_chunk_count)
  // fails with DataLoss after its last rows. Each chunk delivers exactly its
  // record's rows.
  //
  // `gate`: the gate the source's requests carry (a gate of its own when
  // null), closed when the result is let go (abandon, release, or
  // ResultSwitch::statement_closed).
  static Result<std::unique_ptr<InlineArrowStreamingReader>> create(
      std::shared_ptr<InlineChunkSource> source, std::string statement_id, InlineFirstChunk first,
      InlineTotals totals, CompressionCodec compression, std::uint64_t max_in_memory,
      std::shared_ptr<arrow::Schema> fallback_schema, boost::asio::any_io_executor executor,
      logging::Span span = nullptr, std::shared_ptr<client::RequestGate> gate = nullptr);

  ~InlineArrowStreamingReader() override;

  // Fails with InvalidArgument "Schema not available for inline-Arrow
  // streaming result" without a schema.
  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override;
  // May wait for the prefetch stages.
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override;
  // Cancels the stages as releasing the reader does, at once: no chunk
  // request starts or goes on the wire from now on, and what the request in
  // flight meets is logged at debug. A later next_batch fails.
  void abandon() noexcept override;
  // statement_closed: no chunk request starts or goes on the wire from the
  // return on; the request in flight finishes and its chunk is still handed
  // out, and the chunks after it end with statement_closed_by_caller.
  std::shared_ptr<ResultSwitch> result_switch() const override;

  struct Shared;  // channels and cancellation, shared with the stages

 private:
  struct Chunk {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::int64_t chunk_index = 0;
  };

  InlineArrowStreamingReader() = default;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<arrow::Schema> schema_;
  // Consumer state: the chunk being handed out and the next batch in it.
  std::optional<Chunk> current_;
  std::size_t position_ = 0;
  // The failure already reported; returned again on every later call.
  std::optional<QuarnError> error_;
  bool ended_ = false;
};

}  // namespace quarn::reader
