/*
 * SkyHaulReader pulls chunks from the provider strictly in order: next_batch drains the batches
 * queued for the chunk it last took, then waits for the chunk at consumer_chunk_index, removes it
 * from the chunk map, trims its rows to the manifest's total, frees its memory slot and advances
 * the index. The queue (current_batches, current_position) lives in the provider under current_mu.
 * The first failure is kept in error_ and returned by every later call. schema() may peek at chunk
 * 0 without taking it, and chunk_details reads the shared download metrics.
 */
#include "reader/skyhaul/reader.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "reader/shortfall.h"

namespace quarn::reader::skyhaul {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModule = "reader::skyhaul::reader";

// Splits into whole seconds plus the nanosecond remainder: 1500 ms gives 1 s + 500,000,000 ns.
std::chrono::nanoseconds from_millis(std::int64_t ms) {
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
}

}  // namespace

// Returns null when nothing is queued. Once the last batch is taken, the vector is cleared and the
// position reset, so the queue does not keep moved-from slots.
std::shared_ptr<arrow::RecordBatch> SkyHaulReader::pop_queued() {
  SkyHaulStreamingProvider& p = *provider_;
  std::lock_guard lock(p.current_mu);
  if (p.current_position >= p.current_batches.size()) return nullptr;
  std::shared_ptr<arrow::RecordBatch> batch = std::move(p.current_batches[p.current_position]);
  ++p.current_position;
  if (p.current_position == p.current_batches.size()) {
    p.current_batches.clear();
    p.current_position = 0;
  }
  return batch;
}

asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> SkyHaulReader::next_batch() {
  if (error_) co_return fail(*error_);
  SkyHaulStreamingProvider& p = *provider_;
  DownloadContext& ctx = *p.context();
  while (true) {
    if (auto batch = pop_queued()) {
      if (!schema_) schema_ = batch->schema();
      co_return batch;
    }
    // c is the chunk not yet taken. The end holds only when the stream has ended and that chunk
    // never arrived.
    const std::int64_t c = p.consumer_chunk_index.load();
    if (p.end_of_stream.load() && !ctx.chunks.contains(c)) co_return end_of_result(c);
    auto waited = co_await p.wait_for_chunk(c);
    if (!waited) {
      error_ = waited.error();
      co_return fail(std::move(waited).error());
    }
    // Taking the entry out of the map is what hands its batches to the reader.
    std::optional<ChunkEntry> entry = ctx.chunks.remove(c);
    if (!entry) {
      if (p.end_of_stream.load()) co_return end_of_result(c);
      auto e = QuarnError::invalid_argument();
      e.message = fmt::format("Chunk {} not found after wait", c);
      error_ = e;
      co_return fail(std::move(e));
    }
    if (!schema_ && entry->stream_schema) schema_ = entry->stream_schema;
    {
      std::lock_guard lock(p.current_mu);
      if (entry->batches) {
        for (auto& b : *entry->batches) {
          std::int64_t rows = b->num_rows();
          // Rows past the manifest's total are never handed out.
          if (const std::optional<std::int64_t> total = known_row_total(p.total_row_count)) {
            const std::int64_t left = *total - rows_taken_;
            if (left <= 0) break;
            if (rows > left) {
              b = b->Slice(0, left);
              rows = left;
            }
          }
          rows_taken_ += rows;
          p.current_batches.push_back(std::move(b));
        }
      }
    }
    // fetch_sub and fetch_add return the previous value, so n and next are the values after the
    // change.
    const std::uint64_t n = p.chunks_in_memory.fetch_sub(1) - 1;
    const std::int64_t next = p.consumer_chunk_index.fetch_add(1) + 1;
    ctx.metrics.chunks_iterated.fetch_add(1);
    QUARN_LOG_IN(ctx.span, logging::Level::Debug, kModule, "Released chunk {}: chunks_in_memory={}/{}, consumer advancing to {}", c,
              n, p.max_chunks_in_memory(), next);
    // The freed slot goes to the next chunk without holding up this one's
    // batches: the pass may have to fetch links first.
    p.schedule_in_background();
    // Serves the taken chunk's first batch, or moves on when it had none.
  }
}

// A missing chunk count is reported before a missing row count. The error is stored, so every
// later call repeats it. A null batch marks the end.
Result<std::shared_ptr<arrow::RecordBatch>> SkyHaulReader::end_of_result(std::int64_t chunks_taken) {
  const SkyHaulStreamingProvider& p = *provider_;
  std::optional<QuarnError> shortfall;
  if (p.total_chunk_count && chunks_taken < *p.total_chunk_count) {
    shortfall = chunk_count_shortfall("Result links", chunks_taken, *p.total_chunk_count);
  } else if (p.total_row_count && rows_taken_ < *p.total_row_count) {
    shortfall = result_shortfall(rows_taken_, chunks_taken, *p.total_row_count);
  }
  if (shortfall) {
    error_ = shortfall;
    return fail(std::move(*shortfall));
  }
  QUARN_LOG_IN(p.context()->span, logging::Level::Debug, kModule, "End of stream reached at chunk {}",
               chunks_taken);
  return std::shared_ptr<arrow::RecordBatch>{};
}

asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> SkyHaulReader::schema() {
  if (schema_) co_return schema_;
  if (error_) co_return fail(*error_);
  SkyHaulStreamingProvider& p = *provider_;
  // Chunk 0 is consulted only before any chunk was taken: downloads are started first so that it
  // comes at all. with_entry only reads the entry, so next_batch still serves chunk 0. The first
  // batch's schema wins over the stream's own.
  if (p.consumer_chunk_index.load() == 0) {
    co_await p.schedule_downloads();
    auto waited = co_await p.wait_for_chunk(0);
    if (!waited) {
      error_ = waited.error();
      co_return fail(std::move(waited).error());
    }
    std::shared_ptr<arrow::Schema> found = p.context()->chunks.with_entry(
        0, [](const ChunkEntry* entry) -> std::shared_ptr<arrow::Schema> {
          if (!entry) return nullptr;
          if (entry->batches && !entry->batches->empty()) return entry->batches->front()->schema();
          return entry->stream_schema;
        });
    if (found) {
      schema_ = std::move(found);
      co_return schema_;
    }
  }
  if (p.fallback_schema) {
    schema_ = p.fallback_schema;
    co_return schema_;
  }
  co_return fail(QuarnError::create("Unable to determine schema"));
}

std::optional<ChunkDetails> SkyHaulReader::chunk_details() const {
  const ChunkMetrics& m = provider_->context()->metrics;
  const std::int32_t iterated = m.chunks_iterated.load();
  const std::int64_t initial = m.initial_chunk_latency_ms.load();
  const std::int32_t downloaded = m.chunks_downloaded.load();
  // An initial latency of -1 means it was never recorded. With nothing recorded at all there are
  // no details.
  if (!m.total_chunks_present && iterated <= 0 && initial == -1 && downloaded <= 0) return std::nullopt;
  ChunkDetails details;
  details.total_chunks_present = m.total_chunks_present;
  details.total_chunks_iterated = iterated;
  if (initial >= 0) details.initial_chunk_latency = from_millis(initial);
  // The slowest and summed latencies are reported only after at least one chunk finished
  // downloading.
  if (downloaded > 0) {
    details.slowest_chunk_latency = from_millis(m.slowest_chunk_latency_ms.load());
    details.sum_chunks_download_time = from_millis(m.sum_chunk_download_ms.load());
  }
  return details;
}

}  // namespace quarn::reader::skyhaul
