/*
 * Tests the inline Arrow readers. InlineArrowProvider parses a single attachment up front.
 * InlineArrowStreamingReader walks a chain of chunks fetched through an InlineChunkSource and
 * hands out their batches in order. Scripted, gated and slow chunk sources answer the reader's
 * requests and record each (chunk_index, row_offset) asked for, so tests can check what was
 * requested as well as what came out. run_plan drives the pure planning functions
 * first_inline_action and next_inline_action directly, and the same rules are then checked end to
 * end through the reader. The tests cover trimming to the manifest's row total, DataLoss refusal
 * of mismatched, negative or short chunks, errors that stay after the earlier batches, the
 * prefetch bound from inline_channel_capacity, cancellation on release, and ordering on a thread
 * pool.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "logging/capture.h"
#include "reader/inline/provider.h"
#include "reader/inline/streaming.h"
#include "unit/reader_test_support.h"
#include "util/saturating.h"

namespace quarn::reader {
namespace {

namespace asio = boost::asio;
using testing::buffer;
using testing::int_batch;
using testing::ipc_stream;
using testing::lz4_frame;
using testing::run;

// Row count of each batch in order, so a cut shows up as, for example, {100, 100, 50}.
std::vector<std::int64_t> rows_of(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<std::int64_t> rows;
  for (const auto& b : batches) rows.push_back(b->num_rows());
  return rows;
}

// Pulls batches until the reader returns a null batch or fails. On failure it still returns the
// batches read so far and stores the error in `error` when one is given, so tests can check what
// arrived before the failure.
std::vector<std::shared_ptr<arrow::RecordBatch>> drain(asio::io_context& ctx, ResultReader& reader,
                                                       std::optional<QuarnError>* error = nullptr) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  while (true) {
    auto b = run(ctx, reader.next_batch());
    if (!b) {
      if (error) *error = b.error();
      return out;
    }
    if (!*b) return out;
    out.push_back(*b);
  }
}

// Three 100-row batches against several announced totals. 250 keeps 100, 100 and the first 50 rows
// of the third batch, while an absent or negative total keeps all 300. Each case runs both plain
// and as an LZ4 frame.
TEST(InlineProvider, TrimsToTheTotalRowCount) {
  const std::string plain = ipc_stream({int_batch(0, 100), int_batch(100, 100), int_batch(200, 100)});
  struct Case {
    const char* name;
    std::optional<std::int64_t> total;
    std::vector<std::int64_t> rows;
  } cases[] = {
      {"250 rows", 250, {100, 100, 50}},
      {"exactly the first batch", 100, {100}},
      {"zero rows", 0, {}},
      {"exactly the stream", 300, {100, 100, 100}},
      {"absent", std::nullopt, {100, 100, 100}},
      {"negative", -1, {100, 100, 100}},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", LZ4" : ", plain"));
      logging::EventCapture capture;
      // create parses the whole attachment at once, decompressing it first when the codec is LZ4,
      // and applies the row total before any batch is handed out.
      auto provider = InlineArrowProvider::create("stmt", buffer(compressed ? lz4_frame(plain) : plain),
                                                  compressed ? CompressionCodec::Lz4Frame : CompressionCodec::None,
                                                  c.total);
      ASSERT_TRUE(provider) << provider.error().to_string();
      auto batches = drain(ctx, **provider);
      EXPECT_EQ(rows_of(batches), c.rows);
      // Only the 250 case cuts a batch. Its column offset stays 0 because the head of the batch is
      // kept, and the log reports the counts after the cut.
      if (c.total == 250) {
        EXPECT_EQ(batches[2]->column(0)->data()->offset, 0);
        EXPECT_EQ(capture.with_message("Parsed inline Arrow data: 3 batches, 250 total rows").size(), 1u);
      }
      // A valid empty result keeps the stream's schema.
      auto schema = run(ctx, (*provider)->schema());
      // Even when the total cuts away every batch, schema() still returns the stream's schema,
      // whose field is "x".
      ASSERT_TRUE(schema);
      EXPECT_EQ((*schema)->field(0)->name(), "x");
      // After the last batch, next_batch keeps returning a null batch rather than an error.
      EXPECT_EQ(*run(ctx, (*provider)->next_batch()), nullptr);
    }
  }
}

TEST(InlineProvider, DamagedAttachmentFailsConstruction) {
  const std::string plain = ipc_stream({int_batch(0, 10)});
  // Dropping the last 30 bytes breaks the IPC stream, so create fails before any reader exists,
  // with an Internal error wrapping Arrow's read failure.
  auto provider = InlineArrowProvider::create("stmt", buffer(plain.substr(0, plain.size() - 30)),
                                              CompressionCodec::None, std::nullopt);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(provider.error().message.starts_with("Failed to parse inline Arrow data: Internal: Failed to read Arrow batches: "))
      << provider.error().message;
}

// A stream holding fewer rows than the total is not cut but refused at construction with DataLoss;
// the message counts the single attachment as 1 chunk.
TEST(InlineProvider, FewerRowsThanTheManifestAnnouncesIsDataLoss) {
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  const std::string three = ipc_stream({int_batch(0, 100), int_batch(100, 100), int_batch(200, 100)});
  struct Case {
    const char* name;
    std::string stream;
    std::int64_t total;
    std::string message;
  } cases[] = {
      {"one row short", three, 301,
       "Result ended after 300 rows in 1 chunks but the manifest announced 301 rows; refusing to return a "
       "partial result"},
      {"a schema-only stream where rows are announced", ipc_stream({}, schema), 5,
       "Result ended after 0 rows in 1 chunks but the manifest announced 5 rows; refusing to return a partial "
       "result"},
  };
  for (const auto& c : cases) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", LZ4" : ", plain"));
      auto provider = InlineArrowProvider::create("stmt", buffer(compressed ? lz4_frame(c.stream) : c.stream),
                                                  compressed ? CompressionCodec::Lz4Frame : CompressionCodec::None,
                                                  c.total);
      ASSERT_FALSE(provider);
      EXPECT_EQ(provider.error().kind, ErrorKind::DataLoss);
      EXPECT_EQ(provider.error().message, c.message);
    }
  }
  // A valid empty result is not short.
  asio::io_context ctx;
  // A schema-only stream with total 0 is a valid empty result: no batches, and the stream's
  // schema.
  auto empty = InlineArrowProvider::create("stmt", buffer(ipc_stream({}, schema)), CompressionCodec::None, 0);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*run(ctx, (*empty)->next_batch()), nullptr);
  EXPECT_TRUE((*run(ctx, (*empty)->schema()))->Equals(*schema));
}

// Answers chunk requests from a script keyed by chunk index and logs every
// request it gets.
class ScriptedChunkSource final : public InlineChunkSource {
 public:
  struct Answer {
    Result<client::InlineChunk> response;
  };
  std::string debug_string() const override { return "scripted"; }
  // Logs the request before looking it up, so requests for missing indices are recorded too. An
  // index with no scripted answer fails with "no such chunk", which the tests expect to have kind
  // InvalidArgument.
  asio::awaitable<Result<client::InlineChunk>> get_inline_chunk(std::string, std::int64_t chunk_index,
                                                                std::int64_t row_offset) override {
    requests.emplace_back(chunk_index, row_offset);
    auto it = answers.find(chunk_index);
    if (it == answers.end()) co_return fail(QuarnError::create("no such chunk"));
    co_return it->second;
  }
  // Scripted answers keyed by chunk index; an entry may itself be an error result.
  std::map<std::int64_t, Result<client::InlineChunk>> answers;
  // Each request as (chunk_index, row_offset), in the order the reader made them.
  std::vector<std::pair<std::int64_t, std::int64_t>> requests;
};

// A chunk answer whose attachment is `bytes`, already decoded.
client::InlineChunk answer(std::int64_t index, std::int64_t row_offset, std::int64_t row_count,
                           std::optional<std::int64_t> next, std::string bytes) {
  // Builds a chunk record whose declared row_count need not match what `bytes` holds, so tests can
  // make the two disagree.
  client::InlineChunk c;
  c.chunk_index = index;
  c.row_offset = row_offset;
  c.row_count = row_count;
  c.next_chunk_index = next;
  // The size is read before the lambda below moves `bytes` away.
  c.attachment_text_bytes = bytes.size();
  // The decoder returns a copy of the captured bytes on each call.
  c.decode_attachment = [bytes = std::move(bytes)]() -> Result<std::string> { return bytes; };
  return c;
}

client::InlineChunk chunk(std::int64_t index, std::int64_t row_offset, std::int64_t row_count,
                          std::optional<std::int64_t> next, std::int64_t first_value, bool compressed = false) {
  // Three rows in batches of 2 and 1 whose first values are first_value and first_value + 2, so
  // chunk(1, ..., 100) shows up in first_values as 100, 102.
  std::string bytes = ipc_stream({int_batch(first_value, 2), int_batch(first_value + 2, 1)});
  return answer(index, row_offset, row_count, next, compressed ? lz4_frame(bytes) : bytes);
}

// The same chunk as the transport answers it with the attachment still to be
// decoded, by a decoder that gives the bytes or `error`.
client::InlineChunk deferred(client::InlineChunk c, std::optional<QuarnError> error = std::nullopt) {
  // The init-capture moves the old decoder out before the assignment replaces it. The wrapper
  // fails with `error` when one is given and otherwise calls the old decoder.
  c.decode_attachment = [decode = std::move(c.decode_attachment), error]() -> Result<std::string> {
    if (error) return fail(*error);
    return decode();
  };
  return c;
}

// The statement response's own chunk: chunk 0 with three rows, first values 0 and 2, naming `next`
// as the chunk after it.
InlineFirstChunk first_chunk(std::int64_t row_offset, std::int64_t row_count, std::int64_t next,
                             bool compressed = false) {
  std::string bytes = ipc_stream({int_batch(0, 2), int_batch(2, 1)});
  return {buffer(compressed ? lz4_frame(bytes) : bytes), 0, row_offset, row_count, next};
}

std::vector<std::int64_t> first_values(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<std::int64_t> out;
  // Assumes column 0 is Int64, as it is in every stream these tests build.
  for (const auto& b : batches) out.push_back(static_cast<const arrow::Int64Array&>(*b->column(0)).Value(0));
  return out;
}

// Chunk indices may skip (1 then 5) while row offsets run on: each request's row_offset is the
// previous offset plus its row_count, here 0 + 3 and 3 + 3.
TEST(InlineStreaming, FollowsNamedIndexGapsWithRowsContinuingFromTheFirstChunk) {
  asio::io_context ctx;
  auto source = std::make_shared<ScriptedChunkSource>();
  source->answers.emplace(1, chunk(1, 3, 3, 5, 100, true));
  source->answers.emplace(5, chunk(5, 6, 3, std::nullopt, 200, true));
  auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1, true), {},
                                                   CompressionCodec::Lz4Frame, 4, nullptr, ctx.get_executor());
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto batches = drain(ctx, **reader);
  EXPECT_EQ(first_values(batches), (std::vector<std::int64_t>{0, 2, 100, 102, 200, 202}));
  EXPECT_EQ(source->requests, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {5, 6}}));
  // Past the end, repeated calls keep returning the null batch.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*run(ctx, (*reader)->next_batch()), nullptr);
}

TEST(InlineStreaming, ErrorsArriveAfterEveryEarlierBatchAndStay) {
  // Chunk 2 names itself as next, which the reader must refuse rather than loop on.
  client::InlineChunk non_monotonic = chunk(2, 6, 3, 2, 300);
  // A decode failure as the transport would report it, with kind DataLoss.
  auto bad_attachment = QuarnError::data_loss();
  bad_attachment.message = "Failed to parse inline chunk response: Invalid padding - body: {}";
  struct Case {
    const char* name;
    std::optional<client::InlineChunk> chunk2;  // absent: the request fails
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"fetch error", std::nullopt, ErrorKind::InvalidArgument, "no such chunk"},
      {"non-monotonic next index", non_monotonic, ErrorKind::DataLoss,
       "Server returned non-monotonic next_chunk_index: chunk=2 next_chunk_index=2; refusing to spin"},
      {"damaged chunk", answer(2, 6, 3, std::nullopt, "not arrow"), ErrorKind::Internal,
       "Failed to create Arrow IPC reader: "},
      {"attachment fails to decode", deferred(chunk(2, 6, 3, 3, 300), bad_attachment), ErrorKind::DataLoss,
       bad_attachment.message},
      // The request would have failed on the attachment before the index
      // was looked at.
      {"attachment fails to decode, non-monotonic index", deferred(non_monotonic, bad_attachment),
       ErrorKind::DataLoss, bad_attachment.message},
      {"deferred damaged chunk", deferred(answer(2, 6, 3, std::nullopt, "not arrow")),
       ErrorKind::Internal, "Failed to create Arrow IPC reader: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto source = std::make_shared<ScriptedChunkSource>();
    // Chunk 1 goes through a deferred decoder that succeeds, so the error each case sets up lands
    // on chunk 2, after chunk 1's batches.
    source->answers.emplace(1, deferred(chunk(1, 3, 3, 2, 100)));
    if (c.chunk2) source->answers.emplace(2, *c.chunk2);
    // Chunk 3 exists, so any batch from it would show that the reader went past the failure.
    source->answers.emplace(3, chunk(3, 9, 3, std::nullopt, 400));
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), {},
                                                     CompressionCodec::None, 4, nullptr, ctx.get_executor());
    ASSERT_TRUE(reader);
    std::optional<QuarnError> error;
    auto batches = drain(ctx, **reader, &error);
    // Whatever the error, the six rows before it come out first, and only then the error.
    EXPECT_EQ(first_values(batches), (std::vector<std::int64_t>{0, 2, 100, 102}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_TRUE(error->message.starts_with(c.message)) << error->message;
    // Once the result has failed, every later call returns the same error.
    for (int i = 0; i < 2; ++i) {
      auto again = run(ctx, (*reader)->next_batch());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, error->message);
    }
  }
}

// inline_channel_capacity maps max_in_memory to a channel size: per the table, 4 gives 3 and 0
// gives 1. The test checks that the fetch task stops at that bound and asks for nothing more once
// the reader is released.
TEST(InlineStreaming, BoundedPrefetchAndReleaseStopsTheTask) {
  struct Case {
    std::uint64_t max_in_memory;
    std::size_t capacity;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 3}, {16, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_in_memory);
    EXPECT_EQ(inline_channel_capacity(c.max_in_memory), c.capacity);
    asio::io_context ctx;
    auto source = std::make_shared<ScriptedChunkSource>();
    // Forty chunks, each naming the next, so only the bound stops the requests.
    for (std::int64_t i = 1; i <= 40; ++i) source->answers.emplace(i, chunk(i, 3 * i, 3, i + 1, 100 * i));
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), {},
                                                     CompressionCodec::None, c.max_in_memory, nullptr,
                                                     ctx.get_executor());
    ASSERT_TRUE(reader);
    // poll runs the fetch task until it blocks on a full channel, while the test reads nothing.
    ctx.poll();
    // The channel is full and the task holds one more chunk, waiting for room.
    EXPECT_EQ(source->requests.size(), c.capacity + 1);
    // The first chunk (2 batches) and the first queued one: one receive, one
    // freed slot, exactly one more request.
    for (int i = 0; i < 2 + 2; ++i) ASSERT_TRUE(run(ctx, (*reader)->next_batch()));
    // The four batches taken were the first chunk's two and chunk 1's two. Taking chunk 1 out of
    // the channel freed one slot, so exactly one more request goes out.
    ctx.poll();
    EXPECT_EQ(source->requests.size(), c.capacity + 2);
    // Releasing the reader must stop the task. restart clears the io_context's stopped state so
    // that poll runs whatever is left, and no new request may appear.
    reader->reset();
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(source->requests.size(), c.capacity + 2);
  }
}

// A first chunk with no rows still gives the reader its schema, and the stream then continues with
// chunk 1 at row offset 0.
TEST(InlineStreaming, EmptyFirstChunkKeepsItsStreamSchema) {
  asio::io_context ctx;
  auto source = std::make_shared<ScriptedChunkSource>();
  source->answers.emplace(1, chunk(1, 0, 3, 2, 100));
  source->answers.emplace(2, chunk(2, 3, 3, std::nullopt, 200));
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  // A schema-only stream labelled chunk 0 at row 0, declaring 0 rows and naming chunk 1.
  InlineFirstChunk first{buffer(ipc_stream({}, schema)), 0, 0, 0, 1};
  logging::EventCapture capture;
  auto reader = InlineArrowStreamingReader::create(source, "stmt", std::move(first), {},
                                                   CompressionCodec::None, 4, nullptr, ctx.get_executor());
  ASSERT_TRUE(reader);
  auto s = run(ctx, (*reader)->schema());
  ASSERT_TRUE(s);  // the empty chunk's stream schema
  EXPECT_TRUE((*s)->Equals(*schema));
  EXPECT_EQ(first_values(drain(ctx, **reader)), (std::vector<std::int64_t>{100, 102, 200, 202}));
  EXPECT_EQ(source->requests, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}, {2, 3}}));
  // The empty first chunk is still drained, and it is logged with zero batches.
  EXPECT_EQ(capture.with_message("Drained inline chunk 0 (0 batches)").size(), 1u);
  // saturating_add clamps at the lowest int64 instead of wrapping to the highest.
  EXPECT_EQ(util::saturating_add(std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}), std::numeric_limits<std::int64_t>::min());
}

// A chunk answer holding `rows` rows from `first_value` on in one batch;
// none: a schema-only stream.
client::InlineChunk holding(std::int64_t index, std::int64_t row_offset, std::int64_t row_count,
                            std::optional<std::int64_t> next, std::int64_t first_value, std::int64_t rows) {
  // rows of 0 or less gives a schema-only stream, so a record can declare rows that its stream
  // does not hold.
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  std::string bytes = rows > 0 ? ipc_stream({int_batch(first_value, rows)}) : ipc_stream({}, schema);
  return answer(index, row_offset, row_count, next, std::move(bytes));
}

std::int64_t total_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::int64_t n = 0;
  for (const auto& b : batches) n += b->num_rows();
  return n;
}

// A reader over `source` from first_chunk(0, 3, 1), drained: the batches
// handed out and the error that ended the result, if any.
std::pair<std::vector<std::shared_ptr<arrow::RecordBatch>>, std::optional<QuarnError>> read_through(
    std::shared_ptr<ScriptedChunkSource> source, InlineTotals totals, std::uint64_t max_in_memory) {
  // Each reader here starts from first_chunk(0, 3, 1): chunk 0 with three rows, naming chunk 1.
  asio::io_context ctx;
  auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), totals,
                                                   CompressionCodec::None, max_in_memory, nullptr, ctx.get_executor());
  // A refusal at construction comes back as the error, with no batches.
  if (!reader) return {{}, reader.error()};
  std::optional<QuarnError> error;
  auto batches = drain(ctx, **reader, &error);
  // A failed result is checked to repeat its error on one more call.
  if (error) {
    // A failed result stays failed.
    auto again = run(ctx, (*reader)->next_batch());
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().message, error->message);
    }
  }
  return {std::move(batches), std::move(error)};
}

// Each chunk's stream is held against its own record's row_count. Fewer rows is DataLoss before
// any of that chunk's rows are handed out, more rows are cut down to the record, and a negative
// record is refused.
TEST(InlineStreaming, EveryChunkDeliversExactlyItsRecordsRows) {
  // Chunks of 3 rows: 0 (first), 1, the altered chunk 2, 3; the manifest
  // announces `total`.
  struct Case {
    const char* name;
    client::InlineChunk chunk2;
    std::optional<std::int64_t> total;
    std::vector<std::int64_t> values;  // first value of each batch handed out
    std::int64_t rows;                 // rows handed out
    std::string message;               // the DataLoss error's; empty: none
  } cases[] = {
      {"fewer rows than its record", holding(2, 6, 3, 3, 200, 2), 12, {0, 2, 100, 102}, 6,
       "Chunk 2 holds 2 rows but its chunk record declares 3; refusing to return a partial result"},
      {"no rows where its record declares some", holding(2, 6, 3, 3, 200, 0), 12, {0, 2, 100, 102}, 6,
       "Chunk 2 holds 0 rows but its chunk record declares 3; refusing to return a partial result"},
      {"fewer rows than its record, no total announced", holding(2, 6, 3, 3, 200, 1), std::nullopt,
       {0, 2, 100, 102}, 6,
       "Chunk 2 holds 1 rows but its chunk record declares 3; refusing to return a partial result"},
      {"more rows than its record: cut to it", holding(2, 6, 3, 3, 200, 5), 12, {0, 2, 100, 102, 200, 300, 302},
       12, ""},
      {"no rows where its record declares none", holding(2, 6, 0, 3, 200, 0), 9, {0, 2, 100, 102, 300, 302}, 9,
       ""},
      {"a negative record is refused", holding(2, 6, -1, 3, 200, 3), std::nullopt, {0, 2, 100, 102}, 6,
       "Inline chunk 2 declares row_count -1; refusing to read a chunk of negative size"},
  };
  for (const auto& c : cases) {
    for (std::uint64_t max_in_memory : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", max_in_memory " + std::to_string(max_in_memory));
      auto source = std::make_shared<ScriptedChunkSource>();
      source->answers.emplace(1, chunk(1, 3, 3, 2, 100));
      source->answers.emplace(2, c.chunk2);
      // Chunk 3 starts where chunk 2's record ends, with a negative count taken as 0, so its
      // request matches and only chunk 2's content decides the case.
      source->answers.emplace(3, chunk(3, c.chunk2.row_offset + std::max<std::int64_t>(c.chunk2.row_count, 0), 3,
                                       std::nullopt, 300));
      // A one-slot channel and a larger one must give the same result.
      auto [batches, error] = read_through(source, {c.total, std::nullopt}, max_in_memory);
      // For "more rows than its record", chunk 2's five-row batch is cut to 3 rows (first value
      // 200), then chunk 3 adds 300 and 302, 12 rows in all.
      EXPECT_EQ(first_values(batches), c.values);
      EXPECT_EQ(total_rows(batches), c.rows);
      if (c.message.empty()) {
        EXPECT_FALSE(error) << error->to_string();
        continue;
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, ErrorKind::DataLoss);
      EXPECT_EQ(error->message, c.message);
    }
  }
}

// The statement response's chunk goes through the same row check as fetched chunks, and is refused
// at construction when it is not labelled chunk 0 at row_offset 0.
TEST(InlineStreaming, TheFirstChunkIsHeldAgainstItsRecordToo) {
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  struct Case {
    const char* name;
    std::string stream;
    std::int64_t row_count;
    std::optional<std::int64_t> total;
    std::vector<std::int64_t> rows;  // of the first chunk's batches handed out
    std::string message;             // the DataLoss error's; empty: none
    // The first chunk's label; it names the chunk after it as next.
    std::int64_t chunk_index = 0;
    std::int64_t row_offset = 0;
  } cases[] = {
      {"fewer rows than its record", ipc_stream({int_batch(0, 2), int_batch(2, 1)}), 5, 8, {},
       "Chunk 0 holds 3 rows but its chunk record declares 5; refusing to return a partial result"},
      // A result starts at chunk 0, row_offset 0: the rows before any other
      // label are missing, whatever the chunks after it hold.
      {"labelled a later chunk", ipc_stream({int_batch(0, 2), int_batch(2, 1)}), 3, 12, {},
       "The statement response carries chunk 3 at row_offset 9, not chunk 0 at row_offset 0; refusing to return "
       "a partial result",
       3, 9},
      {"labelled chunk 0 at a later row", ipc_stream({int_batch(0, 2), int_batch(2, 1)}), 3, 6, {},
       "The statement response carries chunk 0 at row_offset 3, not chunk 0 at row_offset 0; refusing to return "
       "a partial result",
       0, 3},
      {"labelled a later chunk at row 0", ipc_stream({int_batch(0, 2), int_batch(2, 1)}), 3, 6, {},
       "The statement response carries chunk 1 at row_offset 0, not chunk 0 at row_offset 0; refusing to return "
       "a partial result",
       1, 0},
      {"a schema-only stream where its record declares rows", ipc_stream({}, schema), 3, 6, {},
       "Chunk 0 holds 0 rows but its chunk record declares 3; refusing to return a partial result"},
      {"more rows than its record: cut to it", ipc_stream({int_batch(0, 2), int_batch(2, 1)}), 2, 5, {2}, ""},
      {"an empty first chunk", ipc_stream({}, schema), 0, 3, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto source = std::make_shared<ScriptedChunkSource>();
    // The next chunk starts where the first chunk's record ends and holds 3 rows.
    const std::int64_t next = c.chunk_index + 1;
    source->answers.emplace(next, holding(next, c.row_offset + c.row_count, 3, std::nullopt, 100, 3));
    auto reader = InlineArrowStreamingReader::create(
        source, "stmt", {buffer(c.stream), c.chunk_index, c.row_offset, c.row_count, next}, {c.total, std::nullopt},
        CompressionCodec::None, 4, nullptr, ctx.get_executor());
    // A refused first chunk makes create itself fail, and the poll afterwards shows that no
    // request went out.
    if (!c.message.empty()) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().kind, ErrorKind::DataLoss);
      EXPECT_EQ(reader.error().message, c.message);
      ctx.poll();
      EXPECT_TRUE(source->requests.empty());
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto s = run(ctx, (*reader)->schema());
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)->Equals(*schema));
    std::optional<QuarnError> error;
    auto batches = drain(ctx, **reader, &error);
    EXPECT_FALSE(error) << error->to_string();
    // The last batch is chunk 1's three rows. What comes before it is the first chunk's share, for
    // example {2} when a record of 2 cuts off the one-row second batch.
    std::vector<std::int64_t> rows = rows_of(batches);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), 3);  // chunk 1
    rows.pop_back();
    EXPECT_EQ(rows, c.rows);
  }
}

// When a chunk names no next index, the reader still asks for index + 1 at offset + rows while the
// manifest's row total is not yet reached. It reports DataLoss if that chunk is missing or adds no
// rows.
TEST(InlineStreaming, AnswersNamingNoNextChunkGoOnWhileRowsAreOwed) {
  // Chunks of 3 rows; chunk 1's answer names no next chunk.
  using Requests = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char* name;
    std::optional<std::int64_t> total;
    std::map<std::int64_t, client::InlineChunk> more;  // answers after chunk 1
    std::vector<std::int64_t> values;
    Requests requests;
    std::string message;  // the DataLoss error's; empty: none
  } cases[] = {
      {"rows owed: the next index is asked for and every row arrives", 12,
       {{2, chunk(2, 6, 3, 3, 200)}, {3, chunk(3, 9, 3, std::nullopt, 300)}},
       {0, 2, 100, 102, 200, 202, 300, 302},
       {{1, 3}, {2, 6}, {3, 9}},
       ""},
      {"rows owed, and each answer names no next chunk", 12,
       {{2, chunk(2, 6, 3, std::nullopt, 200)}, {3, chunk(3, 9, 3, std::nullopt, 300)}},
       {0, 2, 100, 102, 200, 202, 300, 302},
       {{1, 3}, {2, 6}, {3, 9}},
       ""},
      {"rows owed but no such chunk", 12, {}, {0, 2, 100, 102}, {{1, 3}, {2, 6}},
       "Result ended after 6 rows in 2 chunks but the manifest announced 12 rows; refusing to return a partial "
       "result"},
      {"rows owed but the asked-for answer makes no progress", 12,
       {{2, holding(2, 6, 0, std::nullopt, 200, 0)}},
       {0, 2, 100, 102},
       {{1, 3}, {2, 6}},
       "Result ended after 6 rows in 3 chunks but the manifest announced 12 rows; refusing to return a partial "
       "result"},
      {"every announced row delivered", 6, {{2, chunk(2, 6, 3, std::nullopt, 200)}}, {0, 2, 100, 102},
       {{1, 3}}, ""},
      {"no total announced", std::nullopt, {{2, chunk(2, 6, 3, std::nullopt, 200)}}, {0, 2, 100, 102},
       {{1, 3}}, ""},
      // A server that does not know the total: as if it gave none.
      {"a negative total", -1, {{2, chunk(2, 6, 3, std::nullopt, 200)}}, {0, 2, 100, 102}, {{1, 3}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::EventCapture capture;
    asio::io_context ctx;
    auto source = std::make_shared<ScriptedChunkSource>();
    // Chunk 1 names no next index, so any request after it is one the reader assumed.
    source->answers.emplace(1, chunk(1, 3, 3, std::nullopt, 100));
    for (const auto& [index, a] : c.more) source->answers.emplace(index, a);
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), {c.total, std::nullopt},
                                                     CompressionCodec::None, 4, nullptr, ctx.get_executor());
    ASSERT_TRUE(reader);
    std::optional<QuarnError> error;
    auto batches = drain(ctx, **reader, &error);
    EXPECT_EQ(first_values(batches), c.values);
    EXPECT_EQ(source->requests, c.requests);
    // The warning about an assumed request is logged once per reader, even when later answers also
    // name no next index.
    EXPECT_EQ(capture.containing("names no `next_chunk_index`").size(), c.requests.size() > 1 ? 1u : 0u);
    if (c.message.empty()) {
      EXPECT_FALSE(error) << error->to_string();
      EXPECT_EQ(*run(ctx, (*reader)->next_batch()), nullptr);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::DataLoss);
    EXPECT_EQ(error->message, c.message);
    // Only the case with no further answers has a failed request whose error can become the cause.
    if (c.more.empty()) {
      // The failed request's own error is kept as the cause.
      ASSERT_TRUE(error->cause);
      EXPECT_EQ(error->cause->message, "no such chunk");
    }
    auto again = run(ctx, (*reader)->next_batch());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, c.message);
  }
}

// The outcome of a run of next_inline_action over scripted answers.
struct PlanRun {
  // Each (chunk_index, row_offset) the decisions asked for, in order.
  std::vector<std::pair<std::int64_t, std::int64_t>> requests;
  std::vector<std::int64_t> rows;  // handed out, per answer taken (the first chunk's included)
  // The error that ended the run, if any.
  std::optional<QuarnError> error;
};

// Drives the decisions as the reader does: first_inline_action for the
// chunk the statement response carries, then next_inline_action for the Nth
// request answered by script[N] (none: the request fails). A request past
// the script fails the run, so a reader that would ask forever shows as a
// failure, not a hang.
PlanRun run_plan(const client::InlineChunk& first, const std::vector<std::optional<client::InlineChunk>>& script,
                 InlineTotals totals) {
  // Mirrors the reader's loop on chunk records. The scripted streams in the table below are
  // schema-only, yet the expected rows are the declared counts.
  PlanRun out;
  InlineCursor cursor;
  // The statement response's chunk is judged first, and its rows count unless it is refused.
  InlineAction action = first_inline_action(first, totals);
  bool answered = true;
  while (true) {
    // A failed request gives no rows, so `answered` keeps that action's rows out of the list; a
    // Refuse adds none either.
    if (answered && action.kind != InlineAction::Kind::Refuse) out.rows.push_back(action.rows);
    // Any action other than Request ends the run, with or without an error.
    if (action.kind != InlineAction::Kind::Request) {
      out.error = action.error;
      return out;
    }
    // The cursor is the request this action asks for, and the next answer is judged against it.
    cursor = *action.next;
    out.requests.emplace_back(cursor.chunk_index, cursor.row_offset);
    // The request is recorded before this check, so a run that asks past the script still lists
    // that extra request.
    if (out.requests.size() > script.size()) {
      ADD_FAILURE() << "asked for chunk " << cursor.chunk_index << " beyond the script";
      return out;
    }
    const auto& reply = script[out.requests.size() - 1];
    answered = reply.has_value();
    if (reply) {
      action = next_inline_action(cursor, InlineAnswered{*reply}, totals);
    } else {
      // A nullopt script entry makes this request fail with "no such chunk".
      action = next_inline_action(cursor, InlineRequestFailed{QuarnError::create("no such chunk")}, totals);
    }
  }
}

// The decision table for the planning functions alone. Mismatched or replayed answers are refused,
// rows beyond the total are cut, and requests stop once every announced row is out. When the row
// total is absent or negative, the chunk count decides how far to go.
TEST(InlineStreaming, EveryAnswerIsHeldAgainstItsRequestAndTheManifest) {
  // Chunks of 100 rows; the first (chunk 0 at row 0, unless a case says
  // otherwise) names chunk 1.
  auto c = [](std::int64_t index, std::int64_t offset, std::int64_t rows, std::optional<std::int64_t> next) {
    // holding(..., 0, 0) gives a schema-only stream; only the record's index, offset, row count
    // and next index shape the plan.
    return std::optional<client::InlineChunk>(holding(index, offset, rows, next, 0, 0));
  };
  // Marks a scripted request that fails.
  const std::nullopt_t request_fails = std::nullopt;
  using Requests = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Message suffixes shared by the expected errors: `refused` follows an answer that does not
  // match its request, and `partial` follows a result that ended short.
  const std::string refused = "; refusing to return rows that were not asked for";
  const std::string partial = "; refusing to return a partial result";
  struct Case {
    const char* name;
    InlineTotals totals;
    std::vector<std::optional<client::InlineChunk>> script;
    Requests requests;
    std::vector<std::int64_t> rows;
    std::string error;  // the error's message; empty: the result ends cleanly
    std::optional<client::InlineChunk> first = std::nullopt;  // the statement response's chunk
  } cases[] = {
      {"every chunk in turn", {300, 3}, {c(1, 100, 100, 2), c(2, 200, 100, std::nullopt)},
       {{1, 100}, {2, 200}}, {100, 100, 100}, ""},
      {"a named index gap, the rows contiguous", {300, 9}, {c(1, 100, 100, 4), c(4, 200, 100, std::nullopt)},
       {{1, 100}, {4, 200}}, {100, 100, 100}, ""},
      {"an earlier answer replayed for the next request", {500, 5}, {c(1, 100, 100, 2), c(1, 100, 100, 2)},
       {{1, 100}, {2, 200}}, {100, 100},
       "Inline chunk answer does not match its request: asked for chunk 2 at row_offset 200, got chunk 1 at "
       "row_offset 100" + refused},
      {"an earlier answer replayed for an assumed request", {500, std::nullopt},
       {c(1, 100, 100, std::nullopt), c(1, 100, 100, std::nullopt)}, {{1, 100}, {2, 200}}, {100, 100},
       "Inline chunk answer does not match its request: asked for chunk 2 at row_offset 200, got chunk 1 at "
       "row_offset 100" + refused},
      {"an earlier chunk that names the asked one as next (a loop)", {500, 5},
       {c(1, 100, 100, 2), c(2, 200, 100, 3), c(1, 100, 100, 2)}, {{1, 100}, {2, 200}, {3, 300}}, {100, 100, 100},
       "Inline chunk answer does not match its request: asked for chunk 3 at row_offset 300, got chunk 1 at "
       "row_offset 100" + refused},
      {"the asked index at another row offset", {500, 5}, {c(1, 150, 100, 2)}, {{1, 100}}, {100},
       "Inline chunk answer does not match its request: asked for chunk 1 at row_offset 100, got chunk 1 at "
       "row_offset 150" + refused},
      {"the asked row offset under another index", {500, 5}, {c(2, 100, 100, 3)}, {{1, 100}}, {100},
       "Inline chunk answer does not match its request: asked for chunk 1 at row_offset 100, got chunk 2 at "
       "row_offset 100" + refused},
      {"a next index not past its own", {500, 5}, {c(1, 100, 100, 1)}, {{1, 100}}, {100},
       "Server returned non-monotonic next_chunk_index: chunk=1 next_chunk_index=1; refusing to spin"},
      {"a next index past the announced chunks", {500, 3}, {c(1, 100, 100, 2), c(2, 200, 100, 3)},
       {{1, 100}, {2, 200}}, {100, 100},
       "Inline chunk 2 names next chunk 3 but the manifest announced 3 chunks; refusing to read past the result"},
      {"a negative row count", {500, 5}, {c(1, 100, -5, 2)}, {{1, 100}}, {100},
       "Inline chunk 1 declares row_count -5; refusing to read a chunk of negative size"},
      {"rows past the announced total are cut", {250, 3}, {c(1, 100, 100, 2), c(2, 200, 100, std::nullopt)},
       {{1, 100}, {2, 200}}, {100, 100, 50}, ""},
      {"the chunk named after every announced row is not asked for", {200, 3},
       {c(1, 100, 100, 2), c(2, 200, 100, std::nullopt)}, {{1, 100}}, {100, 100}, ""},
      {"empty answers naming a next index after every announced row are not asked for", {300, std::nullopt},
       {c(1, 100, 100, 2), c(2, 200, 100, 3), c(3, 300, 0, 4), c(4, 300, 0, 5)}, {{1, 100}, {2, 200}},
       {100, 100, 100}, ""},
      {"the total reached inside a chunk that names a next index", {250, std::nullopt},
       {c(1, 100, 100, 2), c(2, 200, 100, 3), c(3, 300, 100, 4)}, {{1, 100}, {2, 200}}, {100, 100, 50}, ""},
      {"the first chunk holds every announced row", {100, 5}, {c(1, 100, 100, 2)}, {}, {100}, ""},
      {"the first chunk holds more than the announced rows", {60, 5}, {c(1, 100, 100, 2)}, {}, {60}, ""},
      {"no row announced", {0, 5}, {c(1, 100, 100, 2)}, {}, {0}, ""},
      {"no row total: row offsets saturate", {std::nullopt, std::nullopt},
       {c(1, 100, std::numeric_limits<std::int64_t>::max(), 2),
        c(2, std::numeric_limits<std::int64_t>::max(), 100, std::nullopt)},
       {{1, 100}, {2, std::numeric_limits<std::int64_t>::max()}},
       {100, std::numeric_limits<std::int64_t>::max(), 100}, ""},
      {"rows owed: the index after an answer naming none is asked for", {300, std::nullopt},
       {c(1, 100, 100, std::nullopt), c(2, 200, 100, std::nullopt)}, {{1, 100}, {2, 200}}, {100, 100, 100}, ""},
      {"rows owed, but the assumed request fails", {500, std::nullopt}, {c(1, 100, 100, std::nullopt), request_fails},
       {{1, 100}, {2, 200}}, {100, 100},
       "Result ended after 200 rows in 2 chunks but the manifest announced 500 rows" + partial},
      {"rows owed, but the answer handed out none", {500, std::nullopt}, {c(1, 100, 0, std::nullopt)}, {{1, 100}},
       {100, 0}, "Result ended after 100 rows in 2 chunks but the manifest announced 500 rows" + partial},
      {"rows owed, but the manifest allows no further chunk", {500, 2}, {c(1, 100, 100, std::nullopt)},
       {{1, 100}}, {100, 100}, "Result ended after 200 rows in 2 chunks but the manifest announced 500 rows" + partial},
      {"no row total: the chunk count is followed", {std::nullopt, 4},
       {c(1, 100, 100, std::nullopt), c(2, 200, 100, std::nullopt), c(3, 300, 100, std::nullopt)},
       {{1, 100}, {2, 200}, {3, 300}}, {100, 100, 100, 100}, ""},
      {"no row total: chunks owed, but the assumed request fails", {std::nullopt, 4},
       {c(1, 100, 100, std::nullopt), request_fails}, {{1, 100}, {2, 200}}, {100, 100},
       "Inline result ended at chunk 2 but the manifest announced 4 chunks" + partial},
      {"neither total: an answer naming none is the last", {std::nullopt, std::nullopt},
       {c(1, 100, 100, std::nullopt)}, {{1, 100}}, {100, 100}, ""},
      // A negative row total (a server that does not know it) reads as none:
      // every row is handed out, bounded by the chunk count.
      {"a negative row total: every chunk is asked for and kept whole", {-1, 4},
       {c(1, 100, 100, 2), c(2, 200, 100, std::nullopt), c(3, 300, 100, std::nullopt)},
       {{1, 100}, {2, 200}, {3, 300}}, {100, 100, 100, 100}, ""},
      {"a negative row total: chunks owed, but the assumed request fails", {-1, 4},
       {c(1, 100, 100, std::nullopt), request_fails}, {{1, 100}, {2, 200}}, {100, 100},
       "Inline result ended at chunk 2 but the manifest announced 4 chunks" + partial},
      {"a negative row total: an empty answer naming none leaves chunks owed", {-1, 4},
       {c(1, 100, 0, std::nullopt), c(2, 100, 100, std::nullopt), c(3, 200, 100, std::nullopt)},
       {{1, 100}, {2, 100}, {3, 200}}, {100, 0, 100, 100}, ""},
      {"the lowest row total, no chunk count: the named chunks are followed",
       {std::numeric_limits<std::int64_t>::min(), std::nullopt}, {c(1, 100, 100, 2), c(2, 200, 100, std::nullopt)},
       {{1, 100}, {2, 200}}, {100, 100, 100}, ""},
      {"a named request that fails keeps its own error", {500, 5}, {request_fails}, {{1, 100}}, {100},
       "no such chunk"},
      // The statement response's chunk is not asked for, but a result starts
      // at chunk 0, row_offset 0: any other label is refused before it
      // becomes rows, whatever the totals.
      {"the statement response carries a later chunk", {std::nullopt, 10}, {c(4, 400, 100, 5)}, {}, {},
       "The statement response carries chunk 3 at row_offset 300, not chunk 0 at row_offset 0" + partial,
       c(3, 300, 100, 4)},
      {"the statement response carries a later chunk, row total given", {1000, 10}, {c(4, 400, 100, 5)}, {}, {},
       "The statement response carries chunk 3 at row_offset 300, not chunk 0 at row_offset 0" + partial,
       c(3, 300, 100, 4)},
      {"the statement response's chunk 0 at a later row", {std::nullopt, std::nullopt}, {c(1, 200, 100, 2)}, {}, {},
       "The statement response carries chunk 0 at row_offset 100, not chunk 0 at row_offset 0" + partial,
       c(0, 100, 100, 1)},
      {"the statement response's chunk at row 0 under another index", {1000, std::nullopt}, {c(2, 100, 100, 3)},
       {}, {}, "The statement response carries chunk 1 at row_offset 0, not chunk 0 at row_offset 0" + partial,
       c(1, 0, 100, 2)},
      {"the statement response carries a negative index", {std::nullopt, 10}, {c(0, 100, 100, 1)}, {}, {},
       "The statement response carries chunk -1 at row_offset 0, not chunk 0 at row_offset 0" + partial,
       c(-1, 0, 100, 0)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A case without its own first chunk starts from chunk 0 at row 0 with 100 rows, naming chunk
    // 1.
    PlanRun run = run_plan(row.first ? *row.first : *c(0, 0, 100, 1), row.script, row.totals);
    EXPECT_EQ(run.requests, row.requests);
    EXPECT_EQ(run.rows, row.rows);
    // No index is ever asked for twice.
    for (std::size_t i = 1; i < run.requests.size(); ++i) EXPECT_GT(run.requests[i].first, run.requests[i - 1].first);
    if (row.error.empty()) {
      EXPECT_FALSE(run.error) << run.error->to_string();
      continue;
    }
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->message, row.error);
    // A failed named request keeps the fetch's own kind; every other error in this table is
    // DataLoss.
    EXPECT_EQ(run.error->kind, row.error == "no such chunk" ? ErrorKind::InvalidArgument : ErrorKind::DataLoss);
    // When a run ends short, a failed request's error is attached as the cause. If the script's
    // last entry was an answer, nothing failed and no cause is checked.
    if (row.error.starts_with("Result ended") || row.error.starts_with("Inline result ended")) {
      if (row.script.back()) continue;
      // A failed assumed request's own error is kept as the cause.
      ASSERT_TRUE(run.error->cause);
      EXPECT_EQ(run.error->cause->message, "no such chunk");
    }
  }
}

TEST(InlineStreaming, RefusedAndOverlongAnswersNeverBecomeRows) {
  // The reader end to end over the cases above that matter for what the
  // consumer sees: chunks of 3 rows, the first naming chunk 1.
  struct Case {
    const char* name;
    InlineTotals totals;
    std::map<std::int64_t, client::InlineChunk> answers;
    std::vector<std::int64_t> values;  // first value of each batch handed out
    std::int64_t rows;
    std::string error;  // prefix of the DataLoss message; empty: none
    std::vector<std::int64_t> asked;  // the chunk indices requested
    std::string warning = "";  // what the first assumed request logs; empty: not checked
  } cases[] = {
      {"chunk 1 answered for chunk 2", {12, 4},
       {{1, chunk(1, 3, 3, 2, 100)}, {2, chunk(1, 3, 3, 2, 100)}, {3, chunk(3, 9, 3, std::nullopt, 300)}},
       {0, 2, 100, 102}, 6, "Inline chunk answer does not match its request: asked for chunk 2 at row_offset 6",
       {1, 2}},
      {"rows past the total are cut and the result ends there", {7, 4},
       {{1, chunk(1, 3, 3, 2, 100)}, {2, chunk(2, 6, 3, 3, 200)}, {3, chunk(3, 9, 3, std::nullopt, 300)}},
       {0, 2, 100, 102, 200}, 7, "", {1, 2}},
      {"every announced row handed out: the chunks named after it are not asked for", {6, std::nullopt},
       {{1, chunk(1, 3, 3, 2, 100)}, {2, holding(2, 6, 0, 3, 200, 0)}, {3, holding(3, 6, 0, 4, 200, 0)}},
       {0, 2, 100, 102}, 6, "", {1}},
      {"every announced row in the first chunk: nothing is asked for", {3, 4},
       {{1, chunk(1, 3, 3, 2, 100)}, {2, chunk(2, 6, 3, std::nullopt, 200)}}, {0, 2}, 3, "", {}},
      {"no row total: the chunk count is followed", {std::nullopt, 3},
       {{1, chunk(1, 3, 3, std::nullopt, 100)}, {2, chunk(2, 6, 3, std::nullopt, 200)}},
       {0, 2, 100, 102, 200, 202}, 9, "", {1, 2}},
      {"no row total: the result ends short of the chunk count", {std::nullopt, 4},
       {{1, chunk(1, 3, 3, std::nullopt, 100)}, {2, chunk(2, 6, 3, std::nullopt, 200)}},
       {0, 2, 100, 102, 200, 202}, 9, "Inline result ended at chunk 3 but the manifest announced 4 chunks",
       {1, 2, 3}},
      // A negative row total is no total: as the two cases above.
      {"a negative row total: the chunk count is followed", {-1, 3},
       {{1, chunk(1, 3, 3, std::nullopt, 100)}, {2, chunk(2, 6, 3, std::nullopt, 200)}},
       {0, 2, 100, 102, 200, 202}, 9, "", {1, 2},
       "Inline chunk 1 names no `next_chunk_index`, but the manifest announced 3 chunks, so the result continues "
       "at chunk 2."},
      {"a negative row total: the result ends short of the chunk count", {-1, 4},
       {{1, chunk(1, 3, 3, std::nullopt, 100)}, {2, chunk(2, 6, 3, std::nullopt, 200)}},
       {0, 2, 100, 102, 200, 202}, 9, "Inline result ended at chunk 3 but the manifest announced 4 chunks",
       {1, 2, 3}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t max_in_memory : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", max_in_memory " + std::to_string(max_in_memory));
      logging::EventCapture capture;
      auto source = std::make_shared<ScriptedChunkSource>();
      source->answers.insert(c.answers.begin(), c.answers.end());
      // read_through starts from chunk 0 with three rows naming chunk 1, so the first request, if
      // any, is chunk 1 at row_offset 3.
      auto [batches, error] = read_through(source, c.totals, max_in_memory);
      EXPECT_EQ(first_values(batches), c.values);
      EXPECT_EQ(total_rows(batches), c.rows);
      std::vector<std::int64_t> asked;
      for (const auto& r : source->requests) asked.push_back(r.first);
      EXPECT_EQ(asked, c.asked);
      // The assumed-request warning is checked only where a case gives its text.
      if (!c.warning.empty()) {
        EXPECT_EQ(capture.with_message(c.warning).size(), 1u);
      }
      if (c.error.empty()) {
        EXPECT_FALSE(error) << error->to_string();
        continue;
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, ErrorKind::DataLoss);
      EXPECT_TRUE(error->message.starts_with(c.error)) << error->message;
    }
  }
}

TEST(InlineStreaming, NextRequestGoesOutBeforeThePreviousChunkIsDecoded) {
  // Chunk 1 does not parse. Its answer names chunk 2, and the request for
  // chunk 2 is sent before chunk 1 is decoded; once the decode fails no
  // further request follows and the parse error is what the consumer sees.
  for (std::uint64_t max_in_memory : {1u, 4u}) {
    SCOPED_TRACE(max_in_memory);
    asio::io_context ctx;
    auto source = std::make_shared<ScriptedChunkSource>();
    // Chunk 1's record and next index are valid, so the request for chunk 2 can go out on the
    // record alone; only decoding chunk 1's attachment fails.
    source->answers.emplace(1, answer(1, 3, 3, 2, "not arrow"));
    for (std::int64_t i = 2; i <= 5; ++i) source->answers.emplace(i, chunk(i, 3 * i, 3, i + 1, 100 * i));
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), {},
                                                     CompressionCodec::None, max_in_memory, nullptr,
                                                     ctx.get_executor());
    ASSERT_TRUE(reader);
    std::optional<QuarnError> error;
    EXPECT_EQ(first_values(drain(ctx, **reader, &error)), (std::vector<std::int64_t>{0, 2}));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message.starts_with("Failed to create Arrow IPC reader: ")) << error->message;
    // restart and poll let any still-queued work run, so a request made after the failure would
    // show up in the list.
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(source->requests, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 6}}));
  }
}

// Holds every request until the test releases it; counts requests the
// reader cancelled. Single-threaded io_context only.
class GatedChunkSource final : public InlineChunkSource {
 public:
  explicit GatedChunkSource(asio::io_context& ctx) : ctx_(ctx) {}
  std::string debug_string() const override { return "gated"; }
  asio::awaitable<Result<client::InlineChunk>> get_inline_chunk(std::string, std::int64_t chunk_index,
                                                                std::int64_t row_offset) override {
    requests.emplace_back(chunk_index, row_offset);
    // A timer set to the maximum time point holds the request; the wait ends only when it is
    // cancelled, either by release() or by the reader cancelling it.
    auto gate = std::make_shared<asio::steady_timer>(ctx_, asio::steady_timer::time_point::max());
    // Only the latest request is tracked, and release() answers that one.
    pending_ = gate;
    std::tuple<boost::system::error_code> waited = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    // release() clears pending_ before it cancels, so a gate that is still pending_ here was
    // cancelled without a release, as happens when the reader is destroyed.
    if (pending_ == gate) {
      // Not released: the wait was cancelled.
      pending_.reset();
      ++cancelled;
      co_return fail(QuarnError::create("cancelled"));
    }
    const std::int64_t i = chunk_index;
    // A released request gets an endless chain: chunk i sits at row 3 * i and names i + 1.
    co_return chunk(i, 3 * i, 3, i + 1, 100 * i);
  }
  // Answers the pending request, if any.
  bool release() {
    if (!pending_) return false;
    // pending_ is emptied before cancel so the resumed request can tell a release from a
    // cancellation.
    auto gate = std::move(pending_);
    gate->cancel();
    return true;
  }
  // True while a request is waiting for release.
  bool pending() const { return pending_ != nullptr; }

  std::vector<std::pair<std::int64_t, std::int64_t>> requests;
  // Requests whose wait ended without a release.
  int cancelled = 0;

 private:
  asio::io_context& ctx_;
  std::shared_ptr<asio::steady_timer> pending_;
};

TEST(InlineStreaming, ChunksBeingFetchedCountAgainstTheBoundAndReleaseCancelsThem) {
  for (std::uint64_t max_in_memory : {1u, 4u}) {
    SCOPED_TRACE(max_in_memory);
    // held is the channel capacity plus the one chunk the fetch task holds while waiting for room,
    // for example 3 + 1 when max_in_memory is 4.
    const std::size_t held = inline_channel_capacity(max_in_memory) + 1;
    asio::io_context ctx;
    auto source = std::make_shared<GatedChunkSource>(ctx);
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), {},
                                                     CompressionCodec::None, max_in_memory, nullptr,
                                                     ctx.get_executor());
    ASSERT_TRUE(reader);
    // Answer every request as it comes while the consumer reads nothing: the
    // stages hold `held` chunks ahead, the one last asked for among them.
    ctx.poll();
    // Releases each request as it appears; the loop ends when a poll leaves no request pending,
    // because the task has stopped at the bound.
    while (source->release()) {
      ctx.restart();
      ctx.poll();
    }
    // The chunk asked for last counts among those held, so chunks still being fetched count
    // against the bound.
    EXPECT_EQ(source->requests.size(), held);
    // Handing out the first chunk and taking chunk 1 frees one place: one
    // more request, which stays in flight.
    std::vector<std::shared_ptr<arrow::RecordBatch>> seen;
    for (int i = 0; i < 2 + 2; ++i) {
      auto b = run(ctx, (*reader)->next_batch());
      ASSERT_TRUE(b && *b);
      seen.push_back(*b);
    }
    EXPECT_EQ(first_values(seen), (std::vector<std::int64_t>{0, 2, 100, 102}));
    ctx.restart();
    ctx.poll();
    // One request more than held, and it stays pending because nothing releases it.
    EXPECT_EQ(source->requests.size(), held + 1);
    ASSERT_TRUE(source->pending());
    // Releasing the reader cancels that request; nothing more is asked.
    reader->reset();
    ctx.restart();
    ctx.poll();
    // Destroying the reader cancels the pending wait exactly once, and no new request follows.
    EXPECT_EQ(source->cancelled, 1);
    EXPECT_EQ(source->requests.size(), held + 1);
    // Indices were requested as 1, 2, 3 and so on, none skipped or repeated.
    for (std::size_t i = 0; i < source->requests.size(); ++i) {
      EXPECT_EQ(source->requests[i].first, static_cast<std::int64_t>(i + 1));
    }
  }
}

// Answers every request after a short random delay, from any thread.
class SlowChunkSource final : public InlineChunkSource {
 public:
  explicit SlowChunkSource(std::int64_t last) : last_(last) {}
  std::string debug_string() const override { return "slow"; }
  asio::awaitable<Result<client::InlineChunk>> get_inline_chunk(std::string, std::int64_t chunk_index,
                                                                std::int64_t row_offset) override {
    // The mutex guards both the request log and the random generator, because requests can arrive
    // on any pool thread.
    std::chrono::microseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      requests.emplace_back(chunk_index, row_offset);
      delay = std::chrono::microseconds(random_() % 2000);
    }
    // Each answer waits a random delay below 2000 microseconds on the coroutine's own executor, so
    // the timing varies between requests.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    std::tuple<boost::system::error_code> waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    const std::int64_t i = chunk_index;
    std::optional<std::int64_t> next;
    // Chunks below last_ name the next one; last_ names none, which ends the result.
    if (i < last_) next = i + 1;
    co_return chunk(i, 3 * i, 3, next, 100 * i, /*compressed=*/true);
  }
  // Public so the test can lock it before reading `requests`.
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> requests;

 private:
  std::int64_t last_;
  // A fixed seed makes the delays repeat from run to run.
  std::minstd_rand random_{7};
};

// On a four-thread pool, with 120 chunks answered after random delays, every batch still comes out
// in chunk order, and each chunk is requested once at the row offset its predecessor implies.
TEST(InlineStreaming, KeepsChunkOrderOnAMultiThreadedRuntime) {
  constexpr std::int64_t kLast = 120;
  for (std::uint64_t max_in_memory : {1u, 2u, 4u}) {
    SCOPED_TRACE(max_in_memory);
    asio::thread_pool pool(4);
    auto source = std::make_shared<SlowChunkSource>(kLast);
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1, true), {},
                                                     CompressionCodec::Lz4Frame, max_in_memory, nullptr,
                                                     pool.get_executor());
    ASSERT_TRUE(reader);
    // The consumer runs as a coroutine on the same multi-threaded pool as the reader.
    auto consume = [&reader]() -> asio::awaitable<Result<std::vector<std::int64_t>>> {
      std::vector<std::int64_t> values;
      while (true) {
        auto b = co_await (*reader)->next_batch();
        if (!b) co_return fail(std::move(b).error());
        if (!*b) co_return values;
        values.push_back(static_cast<const arrow::Int64Array&>(*(*b)->column(0)).Value(0));
      }
    };
    auto done = asio::co_spawn(pool, consume(), asio::use_future);
    // The 30-second limit turns a hang into a test failure instead of a stuck run.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto values = done.get();
    ASSERT_TRUE(values) << values.error().to_string();
    // The first chunk gives 0 and 2, and chunk i gives 100 * i and 100 * i + 2.
    std::vector<std::int64_t> expected{0, 2};
    for (std::int64_t i = 1; i <= kLast; ++i) {
      expected.push_back(100 * i);
      expected.push_back(100 * i + 2);
    }
    EXPECT_EQ(*values, expected);
    // Locked because pool threads wrote the request log.
    std::lock_guard lock(source->mutex_);
    ASSERT_EQ(source->requests.size(), static_cast<std::size_t>(kLast));
    for (std::int64_t i = 1; i <= kLast; ++i) {
      EXPECT_EQ(source->requests[i - 1], std::make_pair(i, 3 * i));
    }
    // The reader is released before join waits for the pool's remaining work.
    reader->reset();
    pool.join();
  }
}

}  // namespace
}  // namespace quarn::reader
