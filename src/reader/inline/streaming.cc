#include "reader/inline/streaming.h"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.h"

namespace quarn::reader {

namespace asio = boost::asio;

namespace {

struct ParsedChunk {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::int64_t chunk_index = 0;
};

// What travels on the channel: a parsed chunk, the end of the result
// (nullopt), or the error that ends it. The task always finishes with the end
// or an error: the channel discards buffered messages when it is closed, so
// closing it is never used to signal the end.
using ChunkMessage = Result<std::optional<ParsedChunk>>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkMessage)>;

std::string optional_text(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

struct InlineArrowStreamingReader::Shared {
  Shared(asio::strand<asio::any_io_executor> s, std::size_t capacity)
      : strand(std::move(s)), channel(strand, capacity) {}

  // The task and every operation on `cancel` run on this strand.
  asio::strand<asio::any_io_executor> strand;
  Channel channel;
  asio::cancellation_signal cancel;
};

std::size_t inline_channel_capacity(std::uint64_t max_in_memory) noexcept {
  if (max_in_memory <= 2) return 1;
  std::uint64_t capacity = max_in_memory - 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(capacity > kMax ? kMax : capacity);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

namespace {

asio::awaitable<void> send(Channel& channel, ChunkMessage message) {
  // No structured bindings across co_await: gcc 12 miscompiles them in
  // coroutine frames.
  boost::system::error_code no_error;
  std::tuple<boost::system::error_code> sent =
      co_await channel.async_send(no_error, std::move(message), asio::as_tuple(asio::use_awaitable));
  (void)sent;
}

asio::awaitable<void> inline_prefetch_task(std::shared_ptr<InlineArrowStreamingReader::Shared> shared,
                                           std::shared_ptr<InlineChunkSource> source,
                                           std::string statement_id, std::int64_t next_chunk_index,
                                           std::int64_t next_row_offset, bool compressed);

}  // namespace

}  // namespace quarn::reader

namespace quarn::reader {
namespace {

asio::awaitable<void> inline_prefetch_task(std::shared_ptr<InlineArrowStreamingReader::Shared> shared,
                                           std::shared_ptr<InlineChunkSource> source,
                                           std::string statement_id, std::int64_t next_chunk_index,
                                           std::int64_t next_row_offset, bool compressed) {
  Channel& channel = shared->channel;
  while (true) {
    const std::int64_t chunk = next_chunk_index;
    const std::int64_t offset = next_row_offset;
    auto answer = co_await source->get_inline_chunk(statement_id, chunk, offset);
    if (!answer) {
      QUARN_LOG(logging::Level::Error, "reader::inline",
                "inline prefetch: get_inline_chunk(chunk={}, row_offset={}) failed: {}", chunk, offset,
                answer.error().to_string());
      co_await send(channel, fail(std::move(answer).error()));
      co_return;
    }
    InlineChunkResponse response = std::move(*answer);
    if (response.next_chunk_index && *response.next_chunk_index <= response.chunk_index) {
      auto e = QuarnError::data_loss();
      e.message = fmt::format(
          "Server returned non-monotonic next_chunk_index: chunk={} next_chunk_index={}; refusing to spin",
          response.chunk_index, *response.next_chunk_index);
      QUARN_LOG(logging::Level::Error, "reader::inline", "inline prefetch: {}", e.to_string());
      co_await send(channel, fail(std::move(e)));
      co_return;
    }
    const std::int64_t bytes = response.attachment ? response.attachment->size() : 0;
    auto parsed = skyhaul::parse_arrow_ipc(std::move(response.attachment), compressed);
    if (!parsed) {
      QUARN_LOG(logging::Level::Error, "reader::inline",
                "inline prefetch: parse_arrow_ipc(chunk={}, bytes={}) failed: {}", chunk, bytes,
                parsed.error().to_string());
      co_await send(channel, fail(std::move(parsed).error()));
      co_return;
    }
    const std::size_t batch_count = parsed->size();
    ChunkMessage message(ParsedChunk{std::move(*parsed), response.chunk_index});
    boost::system::error_code no_error;
    std::tuple<boost::system::error_code> sent =
        co_await channel.async_send(no_error, std::move(message), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) {
      QUARN_LOG(logging::Level::Debug, "reader::inline",
                "inline prefetch: consumer dropped while sending chunk {}; task exiting",
                response.chunk_index);
      co_return;
    }
    QUARN_LOG(logging::Level::Debug, "reader::inline",
              "inline prefetch: pushed chunk {} ({} batches); next_chunk_index={}", response.chunk_index,
              batch_count, optional_text(response.next_chunk_index));
    if (!response.next_chunk_index) {
      QUARN_LOG(logging::Level::Debug, "reader::inline",
                "inline prefetch: end-of-stream after chunk {}; closing channel", response.chunk_index);
      co_await send(channel, ChunkMessage(std::optional<ParsedChunk>{}));
      co_return;
    }
    next_chunk_index = *response.next_chunk_index;
    next_row_offset = saturating_add(response.row_offset, response.row_count);
  }
}

}  // namespace

Result<std::unique_ptr<InlineArrowStreamingReader>> InlineArrowStreamingReader::create(
    std::shared_ptr<InlineChunkSource> source, std::string statement_id, InlineFirstChunk first,
    CompressionCodec compression, std::uint64_t max_in_memory,
    std::shared_ptr<arrow::Schema> fallback_schema, asio::any_io_executor executor) {
  const bool compressed = compression == CompressionCodec::Lz4Frame;
  QUARN_ASSIGN_OR_RETURN(auto parsed,
                         skyhaul::parse_arrow_ipc_stream(std::move(first.attachment), compressed));

  std::unique_ptr<InlineArrowStreamingReader> reader(new InlineArrowStreamingReader());
  if (!parsed.batches.empty()) {
    reader->schema_ = parsed.batches.front()->schema();
  } else {
    // A valid empty first chunk still names its columns.
    reader->schema_ = parsed.schema ? parsed.schema : std::move(fallback_schema);
  }
  reader->current_ = Chunk{std::move(parsed.batches), first.chunk_index};
  reader->shared_ = std::make_shared<Shared>(asio::make_strand(executor),
                                             inline_channel_capacity(max_in_memory));

  auto shared = reader->shared_;
  auto task = inline_prefetch_task(shared, std::move(source), std::move(statement_id),
                                   first.next_chunk_index,
                                   saturating_add(first.row_offset, first.row_count), compressed);
  // Started from the strand so that the cancellation slot is only ever
  // touched there.
  asio::post(shared->strand, [shared, task = std::move(task)]() mutable {
    asio::co_spawn(shared->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       shared->cancel.slot(), [shared](std::exception_ptr error) {
                         // The task ended by an exception or was aborted
                         // without its final message: close the channel so
                         // the consumer learns it instead of waiting.
                         if (error) shared->channel.close();
                       }));
  });
  return reader;
}

InlineArrowStreamingReader::~InlineArrowStreamingReader() {
  if (!shared_) return;
  // Abort the task where it runs; if the runtime has stopped, the post is
  // dropped and the task never runs again anyway.
  auto shared = std::move(shared_);
  try {
    asio::post(shared->strand, [shared] {
      shared->cancel.emit(asio::cancellation_type::terminal);
      shared->channel.close();
    });
  } catch (...) {
  }
}

asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> InlineArrowStreamingReader::schema() {
  if (!schema_) {
    co_return fail(QuarnError::create("Schema not available for inline-Arrow streaming result"));
  }
  co_return schema_;
}

asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> InlineArrowStreamingReader::next_batch() {
  while (true) {
    if (current_) {
      if (position_ < current_->batches.size()) {
        // A plain local: gcc 12 may evaluate a co_return operand twice.
        std::shared_ptr<arrow::RecordBatch> batch = current_->batches[position_];
        ++position_;
        co_return batch;
      }
      QUARN_LOG(logging::Level::Debug, "reader::inline", "Drained inline chunk {} ({} batches)",
                current_->chunk_index, current_->batches.size());
      current_.reset();
      position_ = 0;
    }
    if (error_) co_return fail(*error_);
    if (ended_) co_return std::shared_ptr<arrow::RecordBatch>{};
    std::tuple<boost::system::error_code, ChunkMessage> received =
        co_await shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    ChunkMessage message = std::move(std::get<1>(received));
    if (std::get<0>(received)) {
      // The task never ends without a final message; a closed channel means
      // it died. Reporting the end here could drop rows.
      auto e = QuarnError::internal();
      e.message = "inline prefetch task ended before the result was complete";
      error_ = e;
      co_return fail(std::move(e));
    }
    if (!message) {
      error_ = message.error();
      co_return fail(std::move(message).error());
    }
    if (!*message) {
      ended_ = true;
      co_return std::shared_ptr<arrow::RecordBatch>{};
    }
    current_ = Chunk{std::move((*message)->batches), (*message)->chunk_index};
    position_ = 0;
  }
}

}  // namespace quarn::reader
