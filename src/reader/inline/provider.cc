/*
 * Builds the reader for a result that arrived whole in the statement response: the attachment is
 * parsed once in create, the batches are cut to the manifest's known total, and a shortfall fails
 * creation. The schema comes from the first kept batch, else the stream, else the fallback.
 * next_batch then pops the batches from an in-memory deque in stream order.
 */
#include "reader/inline/provider.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "reader/shortfall.h"
#include "util/saturating.h"

namespace quarn::reader {

// Whole batches are kept while they fit in what remains, the crossing batch is sliced and later
// ones are dropped: a total of 5 over batches of 3 and 4 keeps 3 rows plus a 2-row slice of the
// second.
std::vector<std::shared_ptr<arrow::RecordBatch>> trim_to_row_count(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
    std::optional<std::int64_t> total_row_count) {
  const std::optional<std::int64_t> total = known_row_total(total_row_count);
  if (!total) return batches;
  std::int64_t remaining = *total;
  std::vector<std::shared_ptr<arrow::RecordBatch>> kept;
  for (auto& batch : batches) {
    // With a total of 0 this stops at once and the result is empty.
    if (remaining == 0) break;
    if (batch->num_rows() <= remaining) {
      remaining -= batch->num_rows();
      kept.push_back(std::move(batch));
    } else {
      kept.push_back(batch->Slice(0, remaining));
      remaining = 0;
    }
  }
  return kept;
}

Result<std::unique_ptr<InlineArrowProvider>> InlineArrowProvider::create(
    std::string_view statement_id, std::shared_ptr<arrow::Buffer> attachment,
    CompressionCodec compression, std::optional<std::int64_t> total_row_count,
    std::shared_ptr<arrow::Schema> fallback_schema, const logging::SpanContext* span) {
  // Only for the log line; a null attachment is logged as 0 bytes.
  const std::int64_t size = attachment ? attachment->size() : 0;
  QUARN_LOG_FIELDS_IN(span, logging::Level::Debug, "reader::inline",
                   fmt::format("Parsing inline Arrow data: {} bytes, compression={}", size,
                               to_string(compression)),
                   {logging::field("statement_id", statement_id)});
  auto parsed = ipc::parse_arrow_ipc_stream(std::move(attachment),
                                            compression == CompressionCodec::Lz4Frame);
  if (!parsed) {
    auto e = QuarnError::internal();
    e.message = "Failed to parse inline Arrow data: " + parsed.error().to_string();
    return fail(std::move(e));
  }
  auto kept = trim_to_row_count(std::move(parsed->batches), total_row_count);
  std::int64_t rows = 0;
  for (const auto& b : kept) rows = util::saturating_add(rows, b->num_rows());
  // The whole result in one answer: fewer rows than the manifest announced
  // can only be rows lost on the way.
  const std::optional<std::int64_t> total = known_row_total(total_row_count);
  // Checked after trimming, so only the kept rows count; the chunk count passed is 1 because the
  // whole result is one answer.
  if (total && rows < *total) return fail(result_shortfall(rows, 1, *total));
  std::unique_ptr<InlineArrowProvider> provider(new InlineArrowProvider());
  if (!kept.empty()) {
    // A kept batch's schema comes first, so the schema matches the rows actually handed out.
    provider->schema_ = kept.front()->schema();
  } else {
    provider->schema_ = parsed->schema ? parsed->schema : std::move(fallback_schema);
  }
  QUARN_LOG_FIELDS_IN(span, logging::Level::Debug, "reader::inline",
                   fmt::format("Parsed inline Arrow data: {} batches, {} total rows", kept.size(), rows),
                   {logging::field("statement_id", statement_id)});
  provider->batches_.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return provider;
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> InlineArrowProvider::schema() {
  if (!schema_) {
    co_return fail(QuarnError::create("Schema not available for inline result"));
  }
  co_return schema_;
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> InlineArrowProvider::next_batch() {
  // A null batch marks the end; every call after the last batch keeps returning it.
  if (batches_.empty()) co_return std::shared_ptr<arrow::RecordBatch>{};
  auto batch = std::move(batches_.front());
  batches_.pop_front();
  co_return batch;
}

}  // namespace quarn::reader
