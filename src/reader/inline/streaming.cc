#include "reader/inline/streaming.h"

#include <atomic>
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
#include "reader/inline/provider.h"
#include "reader/shortfall.h"
#include "util/saturating.h"

namespace quarn::reader {

namespace asio = boost::asio;

namespace {

struct ParsedChunk {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::int64_t chunk_index = 0;
};

// What travels from the decode stage to the consumer: a parsed chunk, the end
// of the result (nullopt), or the error that ends it. The decode stage always
// finishes with the end or an error: the channel discards buffered messages
// when it is closed, so closing it is never used to signal the end.
using ChunkMessage = Result<std::optional<ParsedChunk>>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkMessage)>;

// What travels from the fetch stage to the decode stage: an answer already
// held against its request and the manifest (next_inline_action) with the
// rows of it to hand out, or the error that ends the result before any
// further rows. A message that is `last`, or an error, is the last one.
struct FetchMessage {
  Result<client::InlineChunk> chunk;
  std::int64_t rows = 0;
  bool last = false;
  // Last only: the error the result ends with after this answer's rows.
  std::optional<QuarnError> then{};
};
using FetchChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FetchMessage)>;

std::string optional_text(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// Two stages, each a coroutine on its own strand so that they run in parallel
// on a multi-threaded runtime: the fetch stage asks for chunk n+1 as soon as it
// has handed chunk n's answer to the decode stage, while that chunk is still
// being decoded.
//
// Chunks held by the stages, with capacity = inline_channel_capacity(max):
// one that the fetch stage fetches or holds (the fetched channel is
// unbuffered, so handing it over waits for the decode stage), one that the
// decode stage decodes or holds while it waits for room, and capacity-1
// decoded chunks in the channel: capacity+1 in all, besides the chunk the
// consumer is handing out.
struct InlineArrowStreamingReader::Shared final : ResultSwitch, std::enable_shared_from_this<Shared> {
  Shared(const asio::any_io_executor& executor, std::size_t capacity)
      : fetch_strand(asio::make_strand(executor)),
        decode_strand(asio::make_strand(executor)),
        fetched(fetch_strand, 0),
        channel(decode_strand, capacity - 1) {}

  // The fetch stage and every operation on `cancel_fetch` run on
  // fetch_strand; the decode stage and `cancel_decode` on decode_strand.
  asio::strand<asio::any_io_executor> fetch_strand;
  asio::strand<asio::any_io_executor> decode_strand;
  FetchChannel fetched;
  Channel channel;
  asio::cancellation_signal cancel_fetch;
  asio::cancellation_signal cancel_decode;
  // The session's span, for the events of both stages and the consumer.
  logging::Span span;
  // Set once the consumer has let the result go (abandon or release): the
  // fetch stage asks for nothing more, and a failure it meets is the
  // consumer's doing, logged at debug.
  std::atomic<bool> abandoned{false};
  // Carried by every chunk request; closed by abandon, release and
  // statement_closed. Once closed the fetch stage asks for nothing more and
  // a failure it meets is logged at debug. Set before the stages start.
  std::shared_ptr<client::RequestGate> gate = std::make_shared<client::RequestGate>();

  void statement_closed() noexcept override { gate->close(); }
  void abandon() noexcept override;
};

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> fit_to_chunk_record(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, std::int64_t chunk_index, std::int64_t row_count) {
  if (row_count < 0) return batches;
  std::int64_t rows = 0;
  for (const auto& b : batches) rows = util::saturating_add(rows, b->num_rows());
  if (rows < row_count) return fail(chunk_shortfall(chunk_index, rows, "its chunk record", row_count));
  if (rows == row_count) return batches;
  return trim_to_row_count(std::move(batches), row_count);
}

std::size_t inline_channel_capacity(std::uint64_t max_in_memory) noexcept {
  if (max_in_memory <= 2) return 1;
  std::uint64_t capacity = max_in_memory - 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(capacity > kMax ? kMax : capacity);
}

namespace {

// No structured bindings across co_await in these coroutines: gcc 12
// miscompiles them in coroutine frames.

asio::awaitable<void> send(Channel& channel, ChunkMessage message) {
  boost::system::error_code no_error;
  std::tuple<boost::system::error_code> sent =
      co_await channel.async_send(no_error, std::move(message), asio::as_tuple(asio::use_awaitable));
  (void)sent;
}

// Returns false when the decode stage is gone.
asio::awaitable<bool> hand_over(FetchChannel& fetched, FetchMessage message) {
  boost::system::error_code no_error;
  std::tuple<boost::system::error_code> sent =
      co_await fetched.async_send(no_error, std::move(message), asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(sent);
}

// Fetches the chunks one after another, from `cursor` on, and hands each
// answer to the decode stage with what next_inline_action made of it. Ends
// after the last answer, after an error (handed over as the last message),
// or when the decode stage is gone.
asio::awaitable<void> inline_prefetch_task(std::shared_ptr<InlineArrowStreamingReader::Shared> shared,
                                           std::shared_ptr<InlineChunkSource> source,
                                           std::string statement_id, InlineCursor cursor, InlineTotals totals) {
  FetchChannel& fetched = shared->fetched;
  bool warned_assumed = false;
  while (true) {
    const std::int64_t chunk = cursor.chunk_index;
    const std::int64_t offset = cursor.row_offset;
    if (shared->abandoned.load()) co_return;
    if (shared->gate->closed()) {
      // The caller closed the statement: the chunks already here are still
      // read, then the result ends; nothing more is asked for.
      FetchMessage closed_message{fail(statement_closed_by_caller(statement_id))};
      co_await hand_over(fetched, std::move(closed_message));
      co_return;
    }
    auto answer = co_await source->get_inline_chunk(statement_id, chunk, offset);
    if (!answer) {
      const bool let_go = shared->abandoned.load() || shared->gate->closed();
      const logging::Level level = let_go ? logging::Level::Debug : logging::Level::Error;
      QUARN_LOG_IN(shared->span, level, "reader::inline",
                   "inline prefetch: get_inline_chunk(chunk={}, row_offset={}) failed: {}", chunk, offset,
                   answer.error().to_string());
      if (let_go) {
        // What the request met because the caller let the result go (the
        // closed statement's 404, the request kept off the wire).
        FetchMessage closed_message{fail(statement_closed_by_caller(statement_id))};
        co_await hand_over(fetched, std::move(closed_message));
        co_return;
      }
      InlineAction action = next_inline_action(cursor, InlineRequestFailed{std::move(answer).error()}, totals);
      if (cursor.assumed) {
        QUARN_LOG_IN(shared->span, level, "reader::inline", "inline prefetch: {}", action.error->to_string());
      }
      FetchMessage error_message{fail(std::move(*action.error))};
      co_await hand_over(fetched, std::move(error_message));
      co_return;
    }
    // The decision reads only the answer's metadata, never its decoded rows,
    // so the next request can go out while this chunk is decoded.
    InlineAction action = next_inline_action(cursor, InlineAnswered{*answer}, totals);
    if (action.kind == InlineAction::Kind::Refuse) {
      // A bad attachment still yet to be decoded would have failed the
      // request itself, before any check of the answer: it keeps that
      // precedence.
      if (answer->decode_attachment) {
        auto attachment = answer->decode_attachment();
        if (!attachment) {
          QUARN_LOG_IN(shared->span, logging::Level::Error, "reader::inline",
                       "inline prefetch: get_inline_chunk(chunk={}, row_offset={}) failed: {}", chunk, offset,
                       attachment.error().to_string());
          FetchMessage error_message{fail(std::move(attachment).error())};
          co_await hand_over(fetched, std::move(error_message));
          co_return;
        }
      }
      // Refused before the chunk is decoded, so nothing of it is delivered.
      QUARN_LOG_IN(shared->span, logging::Level::Error, "reader::inline", "inline prefetch: {}",
                   action.error->to_string());
      FetchMessage error_message{fail(std::move(*action.error))};
      co_await hand_over(fetched, std::move(error_message));
      co_return;
    }
    const bool last = action.kind != InlineAction::Kind::Request;
    if (!last && action.next->assumed && !warned_assumed) {
      warned_assumed = true;
      // Says what made the request: the rows owed, or else the chunk count.
      if (const std::optional<std::int64_t> total = known_row_total(totals.row_count)) {
        QUARN_LOG_IN(shared->span, logging::Level::Warn, "reader::inline",
                     "Inline chunk {} names no `next_chunk_index`, but the chunks so far end at row {} of {}, so "
                     "the result continues at chunk {}.",
                     answer->chunk_index, action.next->rows, *total, action.next->chunk_index);
      } else {
        QUARN_LOG_IN(shared->span, logging::Level::Warn, "reader::inline",
                     "Inline chunk {} names no `next_chunk_index`, but the manifest announced {} chunks, so the "
                     "result continues at chunk {}.",
                     answer->chunk_index, totals.chunk_count.value_or(0), action.next->chunk_index);
      }
    }
    FetchMessage message{std::move(*answer), action.rows, last, std::move(action.error)};
    const bool handed = co_await hand_over(fetched, std::move(message));
    if (!handed || last) co_return;
    cursor = *action.next;
  }
}

// Decodes the fetched chunks in order, holds each against its chunk record,
// keeps the rows the fetch stage allows and queues them for the consumer.
// Always ends with the end of the result or an error on the channel, unless
// the consumer is gone; stops the fetch stage when it ends early.
asio::awaitable<void> inline_decode_task(std::shared_ptr<InlineArrowStreamingReader::Shared> shared,
                                         bool compressed) {
  Channel& channel = shared->channel;
  while (true) {
    std::tuple<boost::system::error_code, FetchMessage> received =
        co_await shared->fetched.async_receive(asio::as_tuple(asio::use_awaitable));
    FetchMessage message = std::move(std::get<1>(received));
    if (std::get<0>(received)) {
      // The fetch stage never ends without a last message unless the reader
      // was released; reporting the end here could drop rows.
      auto e = QuarnError::internal();
      e.message = "inline prefetch task ended before the result was complete";
      ChunkMessage error_message(fail(std::move(e)));
      co_await send(channel, std::move(error_message));
      co_return;
    }
    if (!message.chunk) {
      ChunkMessage error_message(fail(std::move(message.chunk).error()));
      co_await send(channel, std::move(error_message));
      co_return;
    }
    client::InlineChunk response = std::move(*message.chunk);
    std::shared_ptr<arrow::Buffer> attachment;
    if (response.decode_attachment) {
      auto decoded = response.decode_attachment();
      response.decode_attachment = nullptr;
      if (!decoded) {
        // Fails the result as the chunk request failing would have, only
        // later: the chunks before this one were already handed on.
        QUARN_LOG_IN(shared->span, logging::Level::Error, "reader::inline",
                  "inline prefetch: get_inline_chunk(chunk={}, row_offset={}) failed: {}", response.chunk_index,
                  response.row_offset, decoded.error().to_string());
        shared->fetched.close();
        ChunkMessage error_message(fail(std::move(decoded).error()));
        co_await send(channel, std::move(error_message));
        co_return;
      }
      // Takes the decoded bytes over; uncompressed batches point into them.
      attachment = arrow::Buffer::FromString(std::move(*decoded));
    }
    const std::int64_t bytes = attachment ? attachment->size() : 0;
    auto parsed = ipc::parse_arrow_ipc(std::move(attachment), compressed);
    if (!parsed) {
      QUARN_LOG_IN(shared->span, logging::Level::Error, "reader::inline",
                "inline prefetch: parse_arrow_ipc(chunk={}, bytes={}) failed: {}", response.chunk_index,
                bytes, parsed.error().to_string());
      // No further chunk is wanted: a fetch stage waiting to hand one over
      // ends instead of asking for more.
      shared->fetched.close();
      ChunkMessage error_message(fail(std::move(parsed).error()));
      co_await send(channel, std::move(error_message));
      co_return;
    }
    auto fitted = fit_to_chunk_record(std::move(*parsed), response.chunk_index, response.row_count);
    if (!fitted) {
      QUARN_LOG_IN(shared->span, logging::Level::Error, "reader::inline", "inline prefetch: {}",
                   fitted.error().to_string());
      shared->fetched.close();
      ChunkMessage error_message(fail(std::move(fitted).error()));
      co_await send(channel, std::move(error_message));
      co_return;
    }
    // Rows past the manifest's total are cut (message.rows <= row_count).
    if (message.rows < response.row_count) *fitted = trim_to_row_count(std::move(*fitted), message.rows);
    const std::size_t batch_count = fitted->size();
    ChunkMessage chunk(ParsedChunk{std::move(*fitted), response.chunk_index});
    boost::system::error_code no_error;
    std::tuple<boost::system::error_code> sent =
        co_await channel.async_send(no_error, std::move(chunk), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) {
      QUARN_LOG_IN(shared->span, logging::Level::Debug, "reader::inline",
                "inline prefetch: consumer dropped while sending chunk {}; task exiting",
                response.chunk_index);
      shared->fetched.close();
      co_return;
    }
    QUARN_LOG_IN(shared->span, logging::Level::Debug, "reader::inline",
              "inline prefetch: pushed chunk {} ({} batches); next_chunk_index={}", response.chunk_index,
              batch_count, optional_text(response.next_chunk_index));
    if (message.last) {
      if (message.then) {
        QUARN_LOG_IN(shared->span, logging::Level::Error, "reader::inline", "inline prefetch: {}",
                     message.then->to_string());
        ChunkMessage error_message(fail(std::move(*message.then)));
        co_await send(channel, std::move(error_message));
        co_return;
      }
      QUARN_LOG_IN(shared->span, logging::Level::Debug, "reader::inline",
                "inline prefetch: end-of-stream after chunk {}; closing channel", response.chunk_index);
      ChunkMessage end_message(std::optional<ParsedChunk>{});
      co_await send(channel, std::move(end_message));
      co_return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<InlineArrowStreamingReader>> InlineArrowStreamingReader::create(
    std::shared_ptr<InlineChunkSource> source, std::string statement_id, InlineFirstChunk first,
    InlineTotals totals, CompressionCodec compression, std::uint64_t max_in_memory,
    std::shared_ptr<arrow::Schema> fallback_schema, asio::any_io_executor executor,
    logging::Span span, std::shared_ptr<client::RequestGate> gate) {
  const bool compressed = compression == CompressionCodec::Lz4Frame;
  QUARN_ASSIGN_OR_RETURN(auto parsed,
                         ipc::parse_arrow_ipc_stream(std::move(first.attachment), compressed));
  // The statement response carries the first chunk unasked: a result starts
  // with it, so it must be chunk 0 at row_offset 0.
  client::InlineChunk facts;
  facts.chunk_index = first.chunk_index;
  facts.row_offset = first.row_offset;
  facts.row_count = first.row_count;
  facts.next_chunk_index = first.next_chunk_index;
  InlineAction action = first_inline_action(facts, totals);
  if (action.kind == InlineAction::Kind::Refuse) return fail(std::move(*action.error));
  QUARN_ASSIGN_OR_RETURN(auto batches,
                         fit_to_chunk_record(std::move(parsed.batches), first.chunk_index, first.row_count));
  if (action.rows < first.row_count) batches = trim_to_row_count(std::move(batches), action.rows);

  std::unique_ptr<InlineArrowStreamingReader> reader(new InlineArrowStreamingReader());
  if (!batches.empty()) {
    reader->schema_ = batches.front()->schema();
  } else {
    // A valid empty first chunk still names its columns.
    reader->schema_ = parsed.schema ? parsed.schema : std::move(fallback_schema);
  }
  reader->current_ = Chunk{std::move(batches), first.chunk_index};
  reader->shared_ = std::make_shared<Shared>(executor, inline_channel_capacity(max_in_memory));
  reader->shared_->span = std::move(span);
  if (gate) reader->shared_->gate = std::move(gate);
  if (action.kind != InlineAction::Kind::Request) {
    // The result ends with the first chunk (it holds every announced row):
    // nothing is fetched.
    if (action.error) {
      reader->error_ = std::move(action.error);
    } else {
      reader->ended_ = true;
    }
    return reader;
  }

  auto shared = reader->shared_;
  auto fetch = inline_prefetch_task(shared, std::move(source), std::move(statement_id), *action.next, totals);
  auto decode = inline_decode_task(shared, compressed);
  // Each stage is started from its strand so that its cancellation slot is
  // only ever touched there.
  asio::post(shared->decode_strand, [shared, decode = std::move(decode)]() mutable {
    asio::co_spawn(shared->decode_strand, std::move(decode),
                   asio::bind_cancellation_slot(
                       shared->cancel_decode.slot(), [shared](std::exception_ptr error) {
                         // Ended by an exception or aborted without its final
                         // message: close the channel so the consumer learns
                         // it instead of waiting, and stop the fetching.
                         if (error) {
                           shared->channel.close();
                           shared->fetched.close();
                         }
                       }));
  });
  asio::post(shared->fetch_strand, [shared, fetch = std::move(fetch)]() mutable {
    asio::co_spawn(shared->fetch_strand, std::move(fetch),
                   asio::bind_cancellation_slot(
                       shared->cancel_fetch.slot(), [shared](std::exception_ptr error) {
                         // The decode stage reports the missing last message.
                         if (error) shared->fetched.close();
                       }));
  });
  return reader;
}

namespace {

// Aborts both stages where they run; if the runtime has stopped, the posts
// are dropped and the stages never run again anyway.
void stop_stages(const std::shared_ptr<InlineArrowStreamingReader::Shared>& shared) noexcept {
  try {
    asio::post(shared->fetch_strand, [shared] {
      shared->cancel_fetch.emit(asio::cancellation_type::terminal);
      shared->fetched.close();
    });
  } catch (...) {
  }
  try {
    asio::post(shared->decode_strand, [shared] {
      shared->cancel_decode.emit(asio::cancellation_type::terminal);
      shared->channel.close();
    });
  } catch (...) {
  }
}

}  // namespace

void InlineArrowStreamingReader::Shared::abandon() noexcept {
  // The gate first: from here on no chunk request goes on the wire.
  gate->close();
  if (abandoned.exchange(true)) return;
  try {
    stop_stages(shared_from_this());
  } catch (...) {
  }
}

InlineArrowStreamingReader::~InlineArrowStreamingReader() {
  if (!shared_) return;
  auto shared = std::move(shared_);
  shared->abandon();
}

void InlineArrowStreamingReader::abandon() noexcept {
  if (shared_) shared_->abandon();
}

std::shared_ptr<ResultSwitch> InlineArrowStreamingReader::result_switch() const { return shared_; }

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
      QUARN_LOG_IN(shared_->span, logging::Level::Debug, "reader::inline", "Drained inline chunk {} ({} batches)",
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
