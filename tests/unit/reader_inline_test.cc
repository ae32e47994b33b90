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

std::vector<std::int64_t> rows_of(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<std::int64_t> rows;
  for (const auto& b : batches) rows.push_back(b->num_rows());
  return rows;
}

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
      auto provider = InlineArrowProvider::create("stmt", buffer(compressed ? lz4_frame(plain) : plain),
                                                  compressed ? CompressionCodec::Lz4Frame : CompressionCodec::None,
                                                  c.total);
      ASSERT_TRUE(provider) << provider.error().to_string();
      auto batches = drain(ctx, **provider);
      EXPECT_EQ(rows_of(batches), c.rows);
      if (c.total == 250) {
        EXPECT_EQ(batches[2]->column(0)->data()->offset, 0);
        EXPECT_EQ(capture.with_message("Parsed inline Arrow data: 3 batches, 250 total rows").size(), 1u);
      }
      // A valid empty result keeps the stream's schema.
      auto schema = run(ctx, (*provider)->schema());
      ASSERT_TRUE(schema);
      EXPECT_EQ((*schema)->field(0)->name(), "x");
      EXPECT_EQ(*run(ctx, (*provider)->next_batch()), nullptr);
    }
  }
}

TEST(InlineProvider, DamagedAttachmentFailsConstruction) {
  const std::string plain = ipc_stream({int_batch(0, 10)});
  auto provider = InlineArrowProvider::create("stmt", buffer(plain.substr(0, plain.size() - 30)),
                                              CompressionCodec::None, std::nullopt);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(provider.error().message.starts_with("Failed to parse inline Arrow data: Internal: Failed to read Arrow batches: "))
      << provider.error().message;
}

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
  asio::awaitable<Result<client::InlineChunk>> get_inline_chunk(std::string, std::int64_t chunk_index,
                                                                std::int64_t row_offset) override {
    requests.emplace_back(chunk_index, row_offset);
    auto it = answers.find(chunk_index);
    if (it == answers.end()) co_return fail(QuarnError::create("no such chunk"));
    co_return it->second;
  }
  std::map<std::int64_t, Result<client::InlineChunk>> answers;
  std::vector<std::pair<std::int64_t, std::int64_t>> requests;
};

// A chunk answer whose attachment is `bytes`, already decoded.
client::InlineChunk answer(std::int64_t index, std::int64_t row_offset, std::int64_t row_count,
                           std::optional<std::int64_t> next, std::string bytes) {
  client::InlineChunk c;
  c.chunk_index = index;
  c.row_offset = row_offset;
  c.row_count = row_count;
  c.next_chunk_index = next;
  c.attachment_text_bytes = bytes.size();
  c.decode_attachment = [bytes = std::move(bytes)]() -> Result<std::string> { return bytes; };
  return c;
}

client::InlineChunk chunk(std::int64_t index, std::int64_t row_offset, std::int64_t row_count,
                          std::optional<std::int64_t> next, std::int64_t first_value, bool compressed = false) {
  std::string bytes = ipc_stream({int_batch(first_value, 2), int_batch(first_value + 2, 1)});
  return answer(index, row_offset, row_count, next, compressed ? lz4_frame(bytes) : bytes);
}

// The same chunk as the transport answers it with the attachment still to be
// decoded, by a decoder that gives the bytes or `error`.
client::InlineChunk deferred(client::InlineChunk c, std::optional<QuarnError> error = std::nullopt) {
  c.decode_attachment = [decode = std::move(c.decode_attachment), error]() -> Result<std::string> {
    if (error) return fail(*error);
    return decode();
  };
  return c;
}

InlineFirstChunk first_chunk(std::int64_t row_offset, std::int64_t row_count, std::int64_t next,
                             bool compressed = false) {
  std::string bytes = ipc_stream({int_batch(0, 2), int_batch(2, 1)});
  return {buffer(compressed ? lz4_frame(bytes) : bytes), 0, row_offset, row_count, next};
}

std::vector<std::int64_t> first_values(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::vector<std::int64_t> out;
  for (const auto& b : batches) out.push_back(static_cast<const arrow::Int64Array&>(*b->column(0)).Value(0));
  return out;
}

TEST(InlineStreaming, FollowsChunksAndGapsWithOffsetsFromTheAnswers) {
  asio::io_context ctx;
  auto source = std::make_shared<ScriptedChunkSource>();
  source->answers.emplace(1, chunk(1, 1000, 3, 5, 100, true));
  source->answers.emplace(5, chunk(5, 1500, 3, std::nullopt, 200, true));
  auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(500, 3, 1, true), std::nullopt,
                                                   CompressionCodec::Lz4Frame, 4, nullptr, ctx.get_executor());
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto batches = drain(ctx, **reader);
  EXPECT_EQ(first_values(batches), (std::vector<std::int64_t>{0, 2, 100, 102, 200, 202}));
  EXPECT_EQ(source->requests, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 503}, {5, 1003}}));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*run(ctx, (*reader)->next_batch()), nullptr);
}

TEST(InlineStreaming, ErrorsArriveAfterEveryEarlierBatchAndStay) {
  client::InlineChunk non_monotonic = chunk(2, 1003, 3, 2, 300);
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
      {"damaged chunk", answer(2, 1003, 3, std::nullopt, "not arrow"), ErrorKind::Internal,
       "Failed to create Arrow IPC reader: "},
      {"attachment fails to decode", deferred(chunk(2, 1003, 3, 3, 300), bad_attachment), ErrorKind::DataLoss,
       bad_attachment.message},
      // The request would have failed on the attachment before the index
      // was looked at.
      {"attachment fails to decode, non-monotonic index", deferred(non_monotonic, bad_attachment),
       ErrorKind::DataLoss, bad_attachment.message},
      {"deferred damaged chunk", deferred(answer(2, 1003, 3, std::nullopt, "not arrow")),
       ErrorKind::Internal, "Failed to create Arrow IPC reader: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto source = std::make_shared<ScriptedChunkSource>();
    source->answers.emplace(1, deferred(chunk(1, 3, 3, 2, 100)));
    if (c.chunk2) source->answers.emplace(2, *c.chunk2);
    source->answers.emplace(3, chunk(3, 1006, 3, std::nullopt, 400));
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), std::nullopt,
                                                     CompressionCodec::None, 4, nullptr, ctx.get_executor());
    ASSERT_TRUE(reader);
    std::optional<QuarnError> error;
    auto batches = drain(ctx, **reader, &error);
    EXPECT_EQ(first_values(batches), (std::vector<std::int64_t>{0, 2, 100, 102}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_TRUE(error->message.starts_with(c.message)) << error->message;
    for (int i = 0; i < 2; ++i) {
      auto again = run(ctx, (*reader)->next_batch());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, error->message);
    }
  }
}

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
    for (std::int64_t i = 1; i <= 40; ++i) source->answers.emplace(i, chunk(i, 3 * i, 3, i + 1, 100 * i));
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), std::nullopt,
                                                     CompressionCodec::None, c.max_in_memory, nullptr,
                                                     ctx.get_executor());
    ASSERT_TRUE(reader);
    ctx.poll();
    // The channel is full and the task holds one more chunk, waiting for room.
    EXPECT_EQ(source->requests.size(), c.capacity + 1);
    // The first chunk (2 batches) and the first queued one: one receive, one
    // freed slot, exactly one more request.
    for (int i = 0; i < 2 + 2; ++i) ASSERT_TRUE(run(ctx, (*reader)->next_batch()));
    ctx.poll();
    EXPECT_EQ(source->requests.size(), c.capacity + 2);
    reader->reset();
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(source->requests.size(), c.capacity + 2);
  }
}

TEST(InlineStreaming, EmptyFirstChunkAndSaturatingOffsets) {
  asio::io_context ctx;
  auto source = std::make_shared<ScriptedChunkSource>();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  source->answers.emplace(1, chunk(1, max - 1, 3, 2, 100));
  source->answers.emplace(2, chunk(2, 0, 3, std::nullopt, 200));
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  InlineFirstChunk first{buffer(ipc_stream({}, schema)), 0, max - 1, 0, 1};
  logging::EventCapture capture;
  auto reader = InlineArrowStreamingReader::create(source, "stmt", std::move(first), std::nullopt,
                                                   CompressionCodec::None, 4, nullptr, ctx.get_executor());
  ASSERT_TRUE(reader);
  auto s = run(ctx, (*reader)->schema());
  ASSERT_TRUE(s);  // the empty chunk's stream schema
  EXPECT_TRUE((*s)->Equals(*schema));
  EXPECT_EQ(first_values(drain(ctx, **reader)), (std::vector<std::int64_t>{100, 102, 200, 202}));
  EXPECT_EQ(source->requests,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, max - 1}, {2, max}}));
  EXPECT_EQ(capture.with_message("Drained inline chunk 0 (0 batches)").size(), 1u);
  EXPECT_EQ(util::saturating_add(std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}), std::numeric_limits<std::int64_t>::min());
}

// A chunk answer holding `rows` rows from `first_value` on in one batch;
// none: a schema-only stream.
client::InlineChunk holding(std::int64_t index, std::int64_t row_offset, std::int64_t row_count,
                            std::optional<std::int64_t> next, std::int64_t first_value, std::int64_t rows) {
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  std::string bytes = rows > 0 ? ipc_stream({int_batch(first_value, rows)}) : ipc_stream({}, schema);
  return answer(index, row_offset, row_count, next, std::move(bytes));
}

std::int64_t total_rows(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  std::int64_t n = 0;
  for (const auto& b : batches) n += b->num_rows();
  return n;
}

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
      {"a negative record declares nothing", holding(2, 6, -1, 3, 200, 3), std::nullopt,
       {0, 2, 100, 102, 200, 300, 302}, 12, ""},
  };
  for (const auto& c : cases) {
    for (std::uint64_t max_in_memory : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", max_in_memory " + std::to_string(max_in_memory));
      asio::io_context ctx;
      auto source = std::make_shared<ScriptedChunkSource>();
      source->answers.emplace(1, chunk(1, 3, 3, 2, 100));
      source->answers.emplace(2, c.chunk2);
      source->answers.emplace(3, chunk(3, c.chunk2.row_offset + std::max<std::int64_t>(c.chunk2.row_count, 0), 3,
                                       std::nullopt, 300));
      auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), c.total,
                                                       CompressionCodec::None, max_in_memory, nullptr,
                                                       ctx.get_executor());
      ASSERT_TRUE(reader) << reader.error().to_string();
      std::optional<QuarnError> error;
      auto batches = drain(ctx, **reader, &error);
      EXPECT_EQ(first_values(batches), c.values);
      EXPECT_EQ(total_rows(batches), c.rows);
      if (c.message.empty()) {
        EXPECT_FALSE(error) << error->to_string();
        continue;
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, ErrorKind::DataLoss);
      EXPECT_EQ(error->message, c.message);
      auto again = run(ctx, (*reader)->next_batch());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, ErrorKind::DataLoss);
      EXPECT_EQ(again.error().message, c.message);
    }
  }
}

TEST(InlineStreaming, TheFirstChunkIsHeldAgainstItsRecordToo) {
  auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  struct Case {
    const char* name;
    std::string stream;
    std::int64_t row_count;
    std::optional<std::int64_t> total;
    std::vector<std::int64_t> rows;  // of the first chunk's batches handed out
    std::string message;             // the DataLoss error's; empty: none
  } cases[] = {
      {"fewer rows than its record", ipc_stream({int_batch(0, 2), int_batch(2, 1)}), 5, 8, {},
       "Chunk 0 holds 3 rows but its chunk record declares 5; refusing to return a partial result"},
      {"a schema-only stream where its record declares rows", ipc_stream({}, schema), 3, 6, {},
       "Chunk 0 holds 0 rows but its chunk record declares 3; refusing to return a partial result"},
      {"more rows than its record: cut to it", ipc_stream({int_batch(0, 2), int_batch(2, 1)}), 2, 5, {2}, ""},
      {"an empty first chunk", ipc_stream({}, schema), 0, 3, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto source = std::make_shared<ScriptedChunkSource>();
    source->answers.emplace(1, holding(1, c.row_count, 3, std::nullopt, 100, 3));
    auto reader = InlineArrowStreamingReader::create(source, "stmt", {buffer(c.stream), 0, 0, c.row_count, 1},
                                                     c.total, CompressionCodec::None, 4, nullptr,
                                                     ctx.get_executor());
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
    std::vector<std::int64_t> rows = rows_of(batches);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), 3);  // chunk 1
    rows.pop_back();
    EXPECT_EQ(rows, c.rows);
  }
}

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
       {{2, chunk(2, 0, 3, std::nullopt, 200)}},
       {0, 2, 100, 102, 200, 202},
       {{1, 3}, {2, 6}},
       "Result ended after 9 rows in 3 chunks but the manifest announced 12 rows; refusing to return a partial "
       "result"},
      {"every announced row delivered", 6, {{2, chunk(2, 6, 3, std::nullopt, 200)}}, {0, 2, 100, 102},
       {{1, 3}}, ""},
      {"no total announced", std::nullopt, {{2, chunk(2, 6, 3, std::nullopt, 200)}}, {0, 2, 100, 102},
       {{1, 3}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::EventCapture capture;
    asio::io_context ctx;
    auto source = std::make_shared<ScriptedChunkSource>();
    source->answers.emplace(1, chunk(1, 3, 3, std::nullopt, 100));
    for (const auto& [index, a] : c.more) source->answers.emplace(index, a);
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), c.total,
                                                     CompressionCodec::None, 4, nullptr, ctx.get_executor());
    ASSERT_TRUE(reader);
    std::optional<QuarnError> error;
    auto batches = drain(ctx, **reader, &error);
    EXPECT_EQ(first_values(batches), c.values);
    EXPECT_EQ(source->requests, c.requests);
    EXPECT_EQ(capture.containing("names no `next_chunk_index`").size(), c.requests.size() > 1 ? 1u : 0u);
    if (c.message.empty()) {
      EXPECT_FALSE(error) << error->to_string();
      EXPECT_EQ(*run(ctx, (*reader)->next_batch()), nullptr);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::DataLoss);
    EXPECT_EQ(error->message, c.message);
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

TEST(InlineStreaming, WhereTheFetchingGoesAfterAnAnswer) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    client::InlineChunk answer;
    std::int64_t previous_end_row;
    std::optional<std::int64_t> total;
    std::optional<InlineNextChunk> next;
  } cases[] = {
      {"named index, gaps included", holding(1, 3, 3, 9, 0, 0), 3, 100, InlineNextChunk{9, 6, false}},
      {"named index, nothing owed", holding(1, 3, 3, 2, 0, 0), 3, 6, InlineNextChunk{2, 6, false}},
      {"none named, rows owed", holding(7, 700, 100, std::nullopt, 0, 0), 700, 1000,
       InlineNextChunk{8, 800, true}},
      {"none named, every row listed", holding(7, 900, 100, std::nullopt, 0, 0), 900, 1000, std::nullopt},
      {"none named, more than announced", holding(7, 900, 200, std::nullopt, 0, 0), 900, 1000, std::nullopt},
      {"none named, no total", holding(7, 700, 100, std::nullopt, 0, 0), 700, std::nullopt, std::nullopt},
      {"none named, no progress", holding(7, 0, 100, std::nullopt, 0, 0), 700, 1000, std::nullopt},
      {"none named, an empty answer", holding(7, 800, 0, std::nullopt, 0, 0), 800, 1000, std::nullopt},
      {"none named, the last index there is", holding(max, 700, 100, std::nullopt, 0, 0), 700, 1000,
       std::nullopt},
      {"none named, the end row saturates", holding(7, max - 1, 10, std::nullopt, 0, 0), max - 1, max,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = inline_next_chunk(c.answer, c.previous_end_row, c.total);
    ASSERT_EQ(next.has_value(), c.next.has_value());
    if (!next) continue;
    EXPECT_EQ(next->chunk_index, c.next->chunk_index);
    EXPECT_EQ(next->row_offset, c.next->row_offset);
    EXPECT_EQ(next->assumed, c.next->assumed);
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
    source->answers.emplace(1, answer(1, 3, 3, 2, "not arrow"));
    for (std::int64_t i = 2; i <= 5; ++i) source->answers.emplace(i, chunk(i, 3 * i, 3, i + 1, 100 * i));
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), std::nullopt,
                                                     CompressionCodec::None, max_in_memory, nullptr,
                                                     ctx.get_executor());
    ASSERT_TRUE(reader);
    std::optional<QuarnError> error;
    EXPECT_EQ(first_values(drain(ctx, **reader, &error)), (std::vector<std::int64_t>{0, 2}));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message.starts_with("Failed to create Arrow IPC reader: ")) << error->message;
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
    auto gate = std::make_shared<asio::steady_timer>(ctx_, asio::steady_timer::time_point::max());
    pending_ = gate;
    std::tuple<boost::system::error_code> waited = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    if (pending_ == gate) {
      // Not released: the wait was cancelled.
      pending_.reset();
      ++cancelled;
      co_return fail(QuarnError::create("cancelled"));
    }
    const std::int64_t i = chunk_index;
    co_return chunk(i, 3 * i, 3, i + 1, 100 * i);
  }
  // Answers the pending request, if any.
  bool release() {
    if (!pending_) return false;
    auto gate = std::move(pending_);
    gate->cancel();
    return true;
  }
  bool pending() const { return pending_ != nullptr; }

  std::vector<std::pair<std::int64_t, std::int64_t>> requests;
  int cancelled = 0;

 private:
  asio::io_context& ctx_;
  std::shared_ptr<asio::steady_timer> pending_;
};

TEST(InlineStreaming, ChunksBeingFetchedCountAgainstTheBoundAndReleaseCancelsThem) {
  for (std::uint64_t max_in_memory : {1u, 4u}) {
    SCOPED_TRACE(max_in_memory);
    const std::size_t held = inline_channel_capacity(max_in_memory) + 1;
    asio::io_context ctx;
    auto source = std::make_shared<GatedChunkSource>(ctx);
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1), std::nullopt,
                                                     CompressionCodec::None, max_in_memory, nullptr,
                                                     ctx.get_executor());
    ASSERT_TRUE(reader);
    // Answer every request as it comes while the consumer reads nothing: the
    // stages hold `held` chunks ahead, the one last asked for among them.
    ctx.poll();
    while (source->release()) {
      ctx.restart();
      ctx.poll();
    }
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
    EXPECT_EQ(source->requests.size(), held + 1);
    ASSERT_TRUE(source->pending());
    // Releasing the reader cancels that request; nothing more is asked.
    reader->reset();
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(source->cancelled, 1);
    EXPECT_EQ(source->requests.size(), held + 1);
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
    std::chrono::microseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      requests.emplace_back(chunk_index, row_offset);
      delay = std::chrono::microseconds(random_() % 2000);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    std::tuple<boost::system::error_code> waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    const std::int64_t i = chunk_index;
    std::optional<std::int64_t> next;
    if (i < last_) next = i + 1;
    co_return chunk(i, 3 * i, 3, next, 100 * i, /*compressed=*/true);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> requests;

 private:
  std::int64_t last_;
  std::minstd_rand random_{7};
};

TEST(InlineStreaming, KeepsChunkOrderOnAMultiThreadedRuntime) {
  constexpr std::int64_t kLast = 120;
  for (std::uint64_t max_in_memory : {1u, 2u, 4u}) {
    SCOPED_TRACE(max_in_memory);
    asio::thread_pool pool(4);
    auto source = std::make_shared<SlowChunkSource>(kLast);
    auto reader = InlineArrowStreamingReader::create(source, "stmt", first_chunk(0, 3, 1, true), std::nullopt,
                                                     CompressionCodec::Lz4Frame, max_in_memory, nullptr,
                                                     pool.get_executor());
    ASSERT_TRUE(reader);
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
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto values = done.get();
    ASSERT_TRUE(values) << values.error().to_string();
    std::vector<std::int64_t> expected{0, 2};
    for (std::int64_t i = 1; i <= kLast; ++i) {
      expected.push_back(100 * i);
      expected.push_back(100 * i + 2);
    }
    EXPECT_EQ(*values, expected);
    std::lock_guard lock(source->mutex_);
    ASSERT_EQ(source->requests.size(), static_cast<std::size_t>(kLast));
    for (std::int64_t i = 1; i <= kLast; ++i) {
      EXPECT_EQ(source->requests[i - 1], std::make_pair(i, 3 * i));
    }
    reader->reset();
    pool.join();
  }
}

}  // namespace
}  // namespace quarn::reader
