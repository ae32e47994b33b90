// SkyHaulReader: the ResultReader of a result delivered as cloud links. It
// hands out the record batches strictly in chunk order: it takes each chunk
// out of the provider's chunk map when it starts on it (freeing a slot of the
// memory bound and starting the next download at once) and serves that
// chunk's batches before the next chunk. A chunk without batches is skipped.
//
// Owned by one consumer; one operation at a time. After an error every later
// call returns the same error; a result that ends before the chunk count or
// the row count the manifest announced is a DataLoss error, never a short
// result. Releasing the reader
// releases the provider, which stops everything still running for it.
#pragma once

#include <memory>
#include <optional>

#include "reader/result_reader.h"
#include "reader/skyhaul/streaming_provider.h"

namespace quarn::reader::skyhaul {

class SkyHaulReader final : public ResultReader {
 public:
  explicit SkyHaulReader(std::shared_ptr<SkyHaulStreamingProvider> provider) : provider_(std::move(provider)) {}

  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override;
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override;
  std::optional<ChunkDetails> chunk_details() const override;
  // Stops the provider's background work at once, even while a scheduling
  // pass still holds the provider (releasing the reader alone would stop it
  // only when that pass ends).
  void abandon() noexcept override { provider_->abandon(); }
  // The provider: it outlives the reader only while its own work runs.
  std::shared_ptr<ResultSwitch> result_switch() const override { return provider_; }

  const std::shared_ptr<SkyHaulStreamingProvider>& provider() const { return provider_; }

 private:
  // The next queued batch of the taken chunk, if any.
  std::shared_ptr<arrow::RecordBatch> pop_queued();
  // The end of the result after `chunks_taken` chunks: nothing, or the
  // DataLoss error when the manifest announced more.
  Result<std::shared_ptr<arrow::RecordBatch>> end_of_result(std::int64_t chunks_taken);

  std::shared_ptr<SkyHaulStreamingProvider> provider_;
  std::shared_ptr<arrow::Schema> schema_;
  std::optional<QuarnError> error_;
  // Rows of the chunks taken so far.
  std::int64_t rows_taken_ = 0;
};

}  // namespace quarn::reader::skyhaul
