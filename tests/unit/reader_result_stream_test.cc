/*
 * Tests for ResultStream built over small readers. A stream made by from_reader or open reads the
 * schema first, then hands out batches. After the end it keeps answering a null batch, and after a
 * failure it keeps answering the same error without asking the reader again. A held-back batch is
 * served before the reader is asked. An attached telemetry recorder gets exactly one emit per end,
 * flush or release. RecordingTelemetry counts the calls it receives, and ScriptedReader replays a
 * fixed list while counting how often it is asked through a caller-owned int.
 */
#include "reader/result_stream.h"

#include <gtest/gtest.h>

#include "unit/reader_test_support.h"

namespace quarn::reader {
namespace {

namespace asio = boost::asio;
using testing::int_batch;
using testing::run;

// Counts each ready, consumed, chunk-details and emit call, so the tests can check how many times
// the stream reports rather than only whether it did.
class RecordingTelemetry final : public telemetry::StatementTelemetry {
 public:
  void set_statement_id(std::string_view) override {}
  void set_result_format(telemetry::TelemetryExecutionResultFormat, bool) override {}
  void record_status_poll(std::chrono::nanoseconds) override {}
  void mark_result_ready() override { ++ready; }
  void mark_consumed() override { ++consumed; }
  void set_chunk_details(const ChunkDetails&) override { ++details; }
  void emit(const QuarnError* error) override {
    ++emitted;
    // A null error resets last_error to nullopt, so the field always shows the error of the latest
    // emit only.
    last_error = error ? std::optional<std::string>(error->message) : std::nullopt;
  }
  int ready = 0, consumed = 0, details = 0, emitted = 0;
  std::optional<std::string> last_error;
};

// Hands out scripted answers and counts how often it is asked.
class ScriptedReader final : public ResultReader {
 public:
  // The counter behind asked belongs to the caller and must outlive the reader. It is bumped on
  // every next_batch call, including calls made after the script has run out.
  explicit ScriptedReader(std::vector<Result<std::shared_ptr<arrow::RecordBatch>>> script, int* asked)
      : script_(std::move(script)), asked_(asked) {}
  asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override { co_return int_batch(0, 1)->schema(); }
  asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override {
    ++*asked_;
    // Once the script is used up, each call answers a null batch, the same answer EmptyReader
    // gives at the end.
    if (script_.empty()) co_return std::shared_ptr<arrow::RecordBatch>{};
    auto next = std::move(script_.front());
    // Answers leave from the front, so the stream meets them in the order they were pushed.
    script_.erase(script_.begin());
    co_return next;
  }
  // Fixed details are handed to the stream; the failing-stream test expects the recorder to get
  // them exactly once.
  std::optional<ChunkDetails> chunk_details() const override { return ChunkDetails{.total_chunks_present = 3}; }

 private:
  std::vector<Result<std::shared_ptr<arrow::RecordBatch>>> script_;
  int* asked_;
};

TEST(ResultStream, EmptyReaderEndsOnceAndEmitsOnce) {
  asio::io_context ctx;
  auto schema = int_batch(0, 1)->schema();
  auto stream = run(ctx, ResultStream::from_reader(std::make_unique<EmptyReader>(schema)));
  ASSERT_TRUE(stream);
  // The stream's schema is the reader's own schema object, compared by pointer.
  EXPECT_EQ((*stream)->schema(), schema);
  auto recorder = std::make_shared<RecordingTelemetry>();
  (*stream)->attach_recorder(recorder);
  // Three calls past the end each return a null batch, yet consumption and emission are counted
  // only once, as the checks below show.
  for (int i = 0; i < 3; ++i) {
    auto b = run(ctx, (*stream)->next_batch());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, nullptr);
  }
  EXPECT_EQ(recorder->consumed, 1);
  EXPECT_EQ(recorder->emitted, 1);
  // Attaching a new recorder makes the next end emit to it.
  auto second = std::make_shared<RecordingTelemetry>();
  (*stream)->attach_recorder(second);
  ASSERT_TRUE(run(ctx, (*stream)->next_batch()));
  EXPECT_EQ(second->emitted, 1);
  // The first recorder, detached by the second attach, gets nothing more.
  EXPECT_EQ(recorder->emitted, 1);
}

TEST(ResultStream, FailedStreamStaysFailedAndNeverSkipsRows) {
  asio::io_context ctx;
  int asked = 0;
  std::vector<Result<std::shared_ptr<arrow::RecordBatch>>> script;
  script.push_back(int_batch(0, 2));
  script.push_back(fail(QuarnError::create("chunk 2 lost")));
  script.push_back(int_batch(10, 2));  // must never be handed out
  auto stream = run(ctx, ResultStream::from_reader(std::make_unique<ScriptedReader>(std::move(script), &asked)));
  ASSERT_TRUE(stream);
  auto recorder = std::make_shared<RecordingTelemetry>();
  (*stream)->attach_recorder(recorder);

  auto first = run(ctx, (*stream)->next_batch());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*stream)->current_batch(), *first);
  // Three calls after the failure each return the same error. asked staying at 2 shows the reader
  // is not asked again once it has failed, so the third scripted batch is never served.
  for (int i = 0; i < 3; ++i) {
    auto b = run(ctx, (*stream)->next_batch());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "chunk 2 lost");
  }
  EXPECT_EQ(asked, 2);
  // Over one batch and three failures, ready is marked once and a single emit carries the reader's
  // error message.
  EXPECT_EQ(recorder->ready, 1);
  EXPECT_EQ(recorder->emitted, 1);
  EXPECT_EQ(recorder->details, 1);
  EXPECT_EQ(recorder->last_error, "chunk 2 lost");
}

TEST(ResultStream, HeldBackBatchComesFirstWithoutAskingTheReader) {
  asio::io_context ctx;
  int asked = 0;
  std::vector<Result<std::shared_ptr<arrow::RecordBatch>>> script;
  script.push_back(int_batch(5, 1));
  auto stream = run(ctx, ResultStream::from_reader(std::make_unique<ScriptedReader>(std::move(script), &asked)));
  ASSERT_TRUE(stream);
  auto held = int_batch(0, 1);
  (*stream)->hold_back(held);
  // The held batch comes back as the same object, and the reader's counter stays at 0.
  EXPECT_EQ(*run(ctx, (*stream)->next_batch()), held);
  EXPECT_EQ(asked, 0);
  // Only after the held batch is gone does the stream ask the reader, raising asked to 1.
  EXPECT_NE(*run(ctx, (*stream)->next_batch()), nullptr);
  EXPECT_EQ(asked, 1);
}

TEST(ResultStream, FlushAndReleaseEmitOnceWithoutConsumption) {
  asio::io_context ctx;
  auto recorder = std::make_shared<RecordingTelemetry>();
  {
    auto stream = run(ctx, ResultStream::from_reader(std::make_unique<MemoryBatchReader>(
                               int_batch(0, 1)->schema(), std::vector{int_batch(0, 1)})));
    ASSERT_TRUE(stream);
    (*stream)->attach_recorder(recorder);
    (*stream)->flush_telemetry();
    // Flushing emits at once but does not count the result as consumed.
    EXPECT_EQ(recorder->emitted, 1);
    EXPECT_EQ(recorder->consumed, 0);
    ASSERT_TRUE(run(ctx, (*stream)->next_batch()));
    EXPECT_EQ(*run(ctx, (*stream)->next_batch()), nullptr);  // the end emits nothing more
  }
  // After a flush, neither reaching the end nor destroying the stream emits again.
  EXPECT_EQ(recorder->emitted, 1);

  auto dropped = std::make_shared<RecordingTelemetry>();
  {
    auto stream = run(ctx, ResultStream::from_reader(std::make_unique<EmptyReader>(int_batch(0, 1)->schema())));
    (*stream)->attach_recorder(dropped);
  }
  // A stream released without being read still emits once, with consumption left at 0.
  EXPECT_EQ(dropped->emitted, 1);
  EXPECT_EQ(dropped->consumed, 0);
}

// A reader whose schema cannot be read.
class SchemaFailingReader final : public ResultReader {
 public:
  explicit SchemaFailingReader(QuarnError error) : error_(std::move(error)) {}
  // Because the schema cannot be read, creating a stream over this reader fails; the rows that use
  // it expect creation itself to return the error.
  asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override { co_return fail(error_); }
  asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override {
    co_return std::shared_ptr<arrow::RecordBatch>{};
  }

 private:
  QuarnError error_;
};

// The stream of a server statement's result returns every reader error as
// that statement's: not retryable, whatever the chunk
// request or link fetch allowed, and naming the statement, unless the error
// names one already. A result made on the client keeps its errors as they
// are.
TEST(ResultStream, ReaderErrorsAreTheStatementsErrors) {
  // The last row, whose stream has no statement id, expects retryable to be true, so this error
  // starts out retryable and the other rows expect the stream to clear that.
  QuarnError unavailable = QuarnError::unavailable();
  unavailable.message = "chunk 3: 503";
  unavailable.http_status = 503;
  QuarnError named = QuarnError::data_loss();
  named.message = "short chunk";
  named.query_id = "named-by-the-reader";
  enum class Made { FromReader, Open };
  struct Row {
    const char* name;
    Made made;
    std::string statement_id;
    bool schema_fails;
    QuarnError error;
    bool retryable;
    std::optional<std::string> query_id;
  };
  // Each row gives the reader error, whether the stream is expected to mark it retryable, and the
  // query_id it should carry. An error that already names a statement keeps its own name, and an
  // empty statement id leaves the error as the reader gave it.
  const Row rows[] = {
      {"executed statement, retryable chunk error", Made::FromReader, "stmt-7", false, unavailable, false,
       "stmt-7"},
      {"executed statement, schema read fails", Made::FromReader, "stmt-7", true, unavailable, false, "stmt-7"},
      {"executed statement, error naming a statement", Made::FromReader, "stmt-7", false, named, false,
       "named-by-the-reader"},
      {"catalog statement", Made::Open, "cat-1", false, unavailable, false, "cat-1"},
      {"catalog statement, schema read fails", Made::Open, "cat-1", true, unavailable, false, "cat-1"},
      {"result made on the client", Made::FromReader, "", false, unavailable, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context ctx;
    int asked = 0;
    std::unique_ptr<ResultReader> reader;
    if (row.schema_fails) {
      reader = std::make_unique<SchemaFailingReader>(row.error);
    } else {
      std::vector<Result<std::shared_ptr<arrow::RecordBatch>>> script;
      script.push_back(int_batch(0, 2));
      script.push_back(fail(row.error));
      reader = std::make_unique<ScriptedReader>(std::move(script), &asked);
    }
    // open also takes a close callback, which is ignored here; from_reader takes the statement id
    // as an optional second argument.
    auto stream = row.made == Made::Open
                      ? run(ctx, ResultStream::open(row.statement_id, std::move(reader), [](std::string) {}))
                      : run(ctx, ResultStream::from_reader(std::move(reader), row.statement_id));
    std::vector<QuarnError> seen;
    if (row.schema_fails) {
      ASSERT_FALSE(stream);
      seen.push_back(stream.error());
    } else {
      ASSERT_TRUE(stream) << stream.error().to_string();
      ASSERT_TRUE(run(ctx, (*stream)->next_batch()));
      // The first failure and its repetition.
      for (int i = 0; i < 2; ++i) {
        auto failed = run(ctx, (*stream)->next_batch());
        ASSERT_FALSE(failed);
        seen.push_back(failed.error());
      }
      // The repeated failure is answered by the stream without a third call to the reader.
      EXPECT_EQ(asked, 2);
    }
    // The schema failure and both batch failures are checked alike: kind, message and HTTP status
    // must be unchanged, while retryable and query_id must match the row.
    for (const QuarnError& e : seen) {
      EXPECT_EQ(e.kind, row.error.kind);
      EXPECT_EQ(e.message, row.error.message);
      EXPECT_EQ(e.http_status, row.error.http_status);
      EXPECT_EQ(e.retryable, row.retryable);
      EXPECT_EQ(e.query_id, row.query_id);
    }
  }
}

// The error that ends the read of a result whose statement the caller
// closed is known by its mark, which copies, the builders and the stream
// keep, never by its text: the same text without the mark is another error,
// and so is an error that has it as its cause.
TEST(ResultStream, TheClosedByCallerErrorIsKnownByItsMarkNotItsText) {
  const QuarnError closed = statement_closed_by_caller("stmt-7");
  EXPECT_EQ(closed.kind, ErrorKind::InvalidStatementHandle);
  EXPECT_EQ(closed.message,
            "Statement stmt-7 was closed before its result was read to the end (the statement closed or executed "
            "again, or its submitted handle closed or dropped): no more of its result is served");
  EXPECT_EQ(closed.query_id, "stmt-7");
  EXPECT_TRUE(is_statement_closed_by_caller(closed));
  // The mark does not depend on the id: an error made with an empty statement id is still
  // recognised.
  EXPECT_TRUE(is_statement_closed_by_caller(statement_closed_by_caller("")));
  QuarnError same_text = QuarnError::invalid_statement_handle();
  same_text.message = closed.message;
  same_text.query_id = closed.query_id;
  // An error with identical kind, message and query_id but built without the mark is not
  // recognised.
  EXPECT_FALSE(is_statement_closed_by_caller(same_text));
  // Adding context or appending to the message keeps the mark, but wrapping the error as the cause
  // of another one does not.
  EXPECT_TRUE(is_statement_closed_by_caller(closed.context("reading chunk 3")));
  EXPECT_TRUE(is_statement_closed_by_caller(closed.append_message(" while reading")));
  EXPECT_FALSE(is_statement_closed_by_caller(QuarnError::internal().with_cause(closed)));

  asio::io_context ctx;
  int asked = 0;
  std::vector<Result<std::shared_ptr<arrow::RecordBatch>>> script;
  script.push_back(int_batch(0, 2));
  script.push_back(fail(closed));
  // Through a statement's stream the error keeps both its mark and its exact text, on the first
  // failure and on the repeat.
  auto stream = run(ctx, ResultStream::from_reader(std::make_unique<ScriptedReader>(std::move(script), &asked), "stmt-7"));
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_TRUE(run(ctx, (*stream)->next_batch()));
  for (int i = 0; i < 2; ++i) {
    auto failed = run(ctx, (*stream)->next_batch());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_statement_closed_by_caller(failed.error())) << failed.error().to_string();
    EXPECT_EQ(failed.error().message, closed.message);
  }
}

// A stream from open calls its close callback with the statement id when it is destroyed, and does
// so only once.
TEST(ResultStream, OpenClosesTheCatalogStatementOnRelease) {
  asio::io_context ctx;
  std::vector<std::string> closed;
  auto close = [&](std::string id) { closed.push_back(std::move(id)); };
  auto schema = int_batch(0, 1)->schema();
  {
    auto unread = run(ctx, ResultStream::open("stmt-1", std::make_unique<EmptyReader>(schema), close));
    ASSERT_TRUE(unread);
    // Both the moved-from and the moved-to stream are destroyed at the end of this scope, and
    // exactly one close is recorded, by the stream that took over.
    auto moved = std::move(**unread);  // moving does not close
    EXPECT_TRUE(closed.empty());
  }
  EXPECT_EQ(closed, std::vector<std::string>{"stmt-1"});
  { auto none = run(ctx, ResultStream::open("", std::make_unique<EmptyReader>(schema), close)); }
  EXPECT_EQ(closed.size(), 1u);
}

}  // namespace
}  // namespace quarn::reader
