// Parsing of one whole Arrow IPC stream (an inline attachment or a chunk
// body), optionally carried as a sequence of LZ4 frames.
//
// Pure functions: no shared state, any thread, concurrent calls share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/util/compression.h>

#include "quarn_error.h"

namespace quarn::reader {

// Compression of an inline attachment or a result chunk body.
enum class CompressionCodec : std::uint8_t { None, Lz4Frame };

// "None" or "Lz4Frame".
std::string_view to_string(CompressionCodec codec) noexcept;

}  // namespace quarn::reader

namespace quarn::reader::ipc {

// The record batches of the stream, in stream order; each carries the
// stream's schema. A stream with a schema and no batch gives an empty list.
//
// `data` owns the bytes. Uncompressed batches reference it (no copy), so it
// stays alive as long as any returned batch does. With `compressed`, the
// LZ4 frames are decoded on demand as the IPC reader pulls bytes, straight
// into the buffers that become the batches' columns.
//
// Every returned batch is memory-safe: validate_layout (below) passed on it
// (buffer sizes, null counts, every offset, dictionary index, union type id
// and offset, run end and view, in every nested array). Values are handed
// out as received, even where they fall outside their type's meaning (a
// date64 that is not a whole day, a decimal wider than its precision, text
// that is not UTF-8), as Arrow's own readers do. Each buffer is aligned for
// its type; a misaligned body is copied, so that batch no longer references
// `data`.
//
// Errors (kind Internal): "Failed to create Arrow IPC reader: {}" when the
// schema message cannot be read, "Failed to read Arrow batches: {}" when a
// later message fails or a batch is invalid; on failure no batch is
// returned.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> parse_arrow_ipc(
    std::shared_ptr<arrow::Buffer> data, bool compressed);

// parse_arrow_ipc that also keeps the stream's schema, so that a valid
// stream without batches still describes its columns.
struct ParsedIpcStream {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};
Result<ParsedIpcStream> parse_arrow_ipc_stream(std::shared_ptr<arrow::Buffer> data, bool compressed);

// Makes, once per process, the Arrow objects every parse shares (the
// parameter-free types, the CPU device and memory manager). Each lives in a
// function-local static that is destroyed at exit in the reverse order of
// making, so code that must run at exit before they go (a front end stopping
// its worker threads) makes them before it registers itself. Thread-safe.
void make_shared_arrow_objects();

// The check every batch parse_arrow_ipc returns has passed: Arrow's full
// validation of the batch's layout, each value judged only by the bytes it
// occupies (see parse_arrow_ipc). The error names the column.
arrow::Status validate_layout(const arrow::RecordBatch& batch);

// A byte stream over concatenated LZ4 frames. Frame boundaries are invisible
// to the reader: a message may span two frames at any byte. Skippable frames
// are refused, not skipped. Errors are arrow::Status IOErrors.
//
// Read(nbytes) allocates its result, so it refuses, before allocating, a
// length the remaining input cannot decode to.
//
// Not thread-safe; one reader at a time.
class MultiFrameLz4Reader final : public arrow::io::InputStream {
 public:
  static arrow::Result<std::shared_ptr<MultiFrameLz4Reader>> Make(
      std::shared_ptr<arrow::Buffer> data);

  // Fills up to `nbytes` of `out`; returns fewer only at the end of the data.
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override;
  arrow::Status Close() override;
  arrow::Result<int64_t> Tell() const override { return position_; }
  bool closed() const override { return closed_; }

 private:
  MultiFrameLz4Reader(std::shared_ptr<arrow::Buffer> data,
                      std::unique_ptr<arrow::util::Codec> codec,
                      std::shared_ptr<arrow::util::Decompressor> decompressor);
  // Most bytes the rest of the input can still produce.
  std::uint64_t max_remaining_output() const;

  std::shared_ptr<arrow::Buffer> data_;
  std::unique_ptr<arrow::util::Codec> codec_;
  std::shared_ptr<arrow::util::Decompressor> decompressor_;
  // Next input byte not yet given to the decoder, and how many remain.
  const std::uint8_t* next_ = nullptr;
  std::uint64_t remaining_ = 0;
  // A frame is open: the decoder has started on it and not reached its end.
  bool in_frame_ = false;
  // Decompressed bytes handed out so far.
  int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace quarn::reader::ipc
