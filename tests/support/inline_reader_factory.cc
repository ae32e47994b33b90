/*
 * Builds result readers for tests from the inline attachment of a finished statement response,
 * without any network. The attachment, LZ4-frame decompressed when the manifest names that codec,
 * is read as an Arrow IPC stream, every batch is decoded up front, and a BatchListReader hands
 * them out one per next_batch call. Each create_reader call is counted, including calls that fail.
 */
#include "support/inline_reader_factory.h"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/util/compression.h>

namespace quarn::testing {

namespace {

// Decompresses concatenated LZ4 frames into one buffer, up to 64 KiB of output per call; Reset
// begins the next frame when one ends with input left over.
Result<std::shared_ptr<arrow::Buffer>> decompress_lz4_frames(const std::string& bytes) {
  QUARN_ARROW_ASSIGN_OR_RETURN(auto codec, arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME));
  QUARN_ARROW_ASSIGN_OR_RETURN(auto decompressor, codec->MakeDecompressor());
  std::string out;
  std::vector<std::uint8_t> chunk(1 << 16);
  auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::int64_t left = static_cast<std::int64_t>(bytes.size());
  while (left > 0) {
    if (decompressor->IsFinished()) QUARN_ARROW_RETURN_IF_ERROR(decompressor->Reset());
    QUARN_ARROW_ASSIGN_OR_RETURN(
        auto r, decompressor->Decompress(left, in, static_cast<std::int64_t>(chunk.size()), chunk.data()));
    out.append(reinterpret_cast<const char*>(chunk.data()), static_cast<size_t>(r.bytes_written));
    in += r.bytes_read;
    left -= r.bytes_read;
    // A call that reads nothing, writes nothing and needs no more output space makes no progress,
    // which is how truncated input shows; without this check the loop would spin forever.
    if (r.bytes_read == 0 && r.bytes_written == 0 && !r.need_more_output) {
      return fail(QuarnError::create("LZ4 frame ended early"));
    }
  }
  return arrow::Buffer::FromString(std::move(out));
}

// Returns the preloaded batches in order; after the last one, next_batch returns a null batch on
// every call.
class BatchListReader final : public reader::ResultReader {
 public:
  BatchListReader(std::shared_ptr<arrow::Schema> schema,
                  std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}

  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override {
    co_return schema_;
  }
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override {
    if (next_ >= batches_.size()) co_return std::shared_ptr<arrow::RecordBatch>();
    co_return batches_[next_++];
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::size_t next_ = 0;
};

}  // namespace

Result<std::unique_ptr<reader::ResultReader>> InlineReaderFactory::create_reader(
    std::string_view, const client::StatementResponse& response) {
  // Counted before the checks, so rejected calls count too.
  calls_.fetch_add(1);
  const auto state = response.status.state;
  if (state != client::StatementState::Succeeded && state != client::StatementState::Closed) {
    return fail(QuarnError::create("Statement is still executing. Poll for completion first."));
  }
  // A response without an attachment gives a reader with an empty schema and no batches, not an
  // error.
  if (!response.result || !response.result->attachment) {
    return std::unique_ptr<reader::ResultReader>(
        new BatchListReader(arrow::schema({}), {}));
  }
  std::shared_ptr<arrow::Buffer> buffer;
  const bool lz4 = response.manifest && response.manifest->result_compression == "LZ4_FRAME";
  if (lz4) {
    QUARN_ASSIGN_OR_RETURN(buffer, decompress_lz4_frames(*response.result->attachment));
  } else {
    buffer = arrow::Buffer::FromString(*response.result->attachment);
  }
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  // Every batch is read here, so a corrupt stream fails create_reader rather than a later
  // next_batch.
  QUARN_ARROW_ASSIGN_OR_RETURN(auto ipc, arrow::ipc::RecordBatchStreamReader::Open(input));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    QUARN_ARROW_RETURN_IF_ERROR(ipc->ReadNext(&batch));
    if (!batch) break;
    batches.push_back(std::move(batch));
  }
  return std::unique_ptr<reader::ResultReader>(new BatchListReader(ipc->schema(), std::move(batches)));
}

}  // namespace quarn::testing
