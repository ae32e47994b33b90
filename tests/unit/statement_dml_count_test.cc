// DML row counts: recognising a row-count result and reading the count from
// the first batch of a result stream without taking that batch away from the
// consumer.
#include "statement/dml_count.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "support/async_run.h"

namespace quarn::statement {
namespace {

using quarn::testing::run_bounded;

// Builds an Int64 column, turning each nullopt into a null slot: {5} gives one row holding 5, and
// {} gives the zero-row column the "no rows" case needs. A failed append marks the test failed but
// still returns the array.
std::shared_ptr<arrow::Array> int64s(std::vector<std::optional<std::int64_t>> values) {
  arrow::Int64Builder b;
  for (const auto& v : values) {
    EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  }
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> of_type(const std::shared_ptr<arrow::DataType>& type, std::string_view json) {
  // A one-element array of `type` made from its text form.
  auto scalar = arrow::Scalar::Parse(type, json).ValueOrDie();
  // Repeats the parsed scalar once, so every of_type column has exactly one row, the shape a count
  // read expects.
  return arrow::MakeArrayFromScalar(*scalar, 1).ValueOrDie();
}

std::shared_ptr<arrow::RecordBatch> batch(std::vector<std::string> names,
                                          std::vector<std::shared_ptr<arrow::Array>> columns) {
  arrow::FieldVector fields;
  // Pairs names and columns by index, so each name needs a column at the same position.
  for (std::size_t i = 0; i < names.size(); ++i) fields.push_back(arrow::field(names[i], columns[i]->type()));
  // The row count comes from the first column, and an empty column list gives a zero-row batch.
  const std::int64_t rows = columns.empty() ? 0 : columns[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, std::move(columns));
}

// A reader whose schema is given and whose first next_batch fails.
class FailingReader final : public reader::ResultReader {
 public:
  explicit FailingReader(std::shared_ptr<arrow::Schema> schema) : schema_(std::move(schema)) {}
  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override { co_return schema_; }
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override {
    // Counts calls so a test can check that the stream never asks the reader again after the
    // failure.
    ++calls;
    QuarnError e = QuarnError::data_loss();
    e.message = "chunk went missing";
    co_return fail(std::move(e));
  }
  int calls = 0;

 private:
  std::shared_ptr<arrow::Schema> schema_;
};

// Counts what the stream reports to its recorder.
class CountingRecorder final : public telemetry::StatementTelemetry {
 public:
  // Only the readiness, consumption and emit hooks are tallied; the other hooks do nothing.
  void set_statement_id(std::string_view) override {}
  void set_result_format(telemetry::TelemetryExecutionResultFormat, bool) override {}
  void record_status_poll(std::chrono::nanoseconds) override {}
  void mark_result_ready() override { ++ready; }
  void mark_consumed() override { ++consumed; }
  void set_chunk_details(const reader::ChunkDetails&) override {}
  // A null error stands for a clean end; `last_error` keeps only the most recent error passed in.
  void emit(const QuarnError* error) override {
    ++emits;
    if (error) last_error = *error;
  }
  int ready = 0, consumed = 0, emits = 0;
  std::optional<QuarnError> last_error;
};

std::unique_ptr<reader::ResultStream> stream_over(std::unique_ptr<reader::ResultReader> r) {
  // `s` is empty when the bounded run gives no result, and holds an error Result when from_reader
  // fails. Both cases record a test failure and yield nullptr, so callers must check for nullptr
  // before using the stream.
  auto s = run_bounded(reader::ResultStream::from_reader(std::move(r)));
  EXPECT_TRUE(s && s->has_value());
  return s && s->has_value() ? std::move(**s) : nullptr;
}

std::unique_ptr<reader::ResultStream> memory_stream(std::shared_ptr<arrow::Schema> schema,
                                                    std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  return stream_over(std::make_unique<reader::MemoryBatchReader>(std::move(schema), std::move(batches)));
}

client::ResultManifest manifest_of(std::vector<std::string> names) {
  client::ResultManifest m;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Every column gets the same LONG/BIGINT type and its index as position, so only the names
    // differ between manifests.
    m.schema.columns.push_back(client::ColumnInfo{.name = names[i], .type_name = "LONG",
                                                  .type_text = "BIGINT",
                                                  .position = static_cast<std::int32_t>(i)});
  }
  m.schema.column_count = static_cast<std::int32_t>(names.size());
  return m;
}

TEST(DmlCountSchema, NamesDecide) {
  struct Row {
    std::string_view name;
    std::vector<std::string> columns;
    bool is_dml;
  };
  const Row rows[] = {
      {"affected alone", {"num_affected_rows"}, true},
      {"all four in any order", {"num_deleted_rows", "num_updated_rows", "num_inserted_rows", "num_affected_rows"}, true},
      {"duplicates allowed", {"num_affected_rows", "num_affected_rows"}, true},
      {"without affected", {"num_inserted_rows", "num_updated_rows"}, false},
      {"letter case matters", {"NUM_AFFECTED_ROWS"}, false},
      {"longer name", {"num_affected_rows_total"}, false},
      {"one foreign column", {"num_affected_rows", "x"}, false},
      {"empty", {}, false},
  };
  // Each row is checked in both forms, manifest and Arrow schema, so the two overloads must agree.
  // A count schema needs num_affected_rows and admits only the four exact, lower-case names, in
  // any order and with repeats.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_dml_count_schema(manifest_of(row.columns)), row.is_dml);
    arrow::FieldVector fields;
    for (const auto& n : row.columns) fields.push_back(arrow::field(n, arrow::int64()));
    EXPECT_EQ(is_dml_count_schema(*arrow::schema(fields)), row.is_dml);
  }
  // With repeats, the index of the first num_affected_rows is returned: 1 here, not 2.
  EXPECT_EQ(dml_count_column(std::vector<std::string>{"num_inserted_rows", "num_affected_rows", "num_affected_rows"}), 1u);
}

TEST(ReadDmlCounts, CountFromTheFirstBatchWhichStaysForTheConsumer) {
  struct Row {
    std::string_view name;
    std::shared_ptr<arrow::RecordBatch> first;
    std::optional<std::int64_t> count;
  };
  const Row rows[] = {
      {"int64 five", batch({"num_affected_rows"}, {int64s({5})}), 5},
      {"with inserted", batch({"num_affected_rows", "num_inserted_rows"}, {int64s({3}), int64s({3})}), 3},
      {"affected not first", batch({"num_inserted_rows", "num_affected_rows"}, {int64s({1}), int64s({-2})}), -2},
      {"int8", batch({"num_affected_rows"}, {of_type(arrow::int8(), "-7")}), -7},
      {"int16", batch({"num_affected_rows"}, {of_type(arrow::int16(), "300")}), 300},
      {"int32", batch({"num_affected_rows"}, {of_type(arrow::int32(), "70000")}), 70000},
      {"null", batch({"num_affected_rows"}, {int64s({std::nullopt})}), std::nullopt},
      {"unsigned", batch({"num_affected_rows"}, {of_type(arrow::uint64(), "5")}), std::nullopt},
      {"text", batch({"num_affected_rows"}, {of_type(arrow::utf8(), "5")}), std::nullopt},
      {"double", batch({"num_affected_rows"}, {of_type(arrow::float64(), "5")}), std::nullopt},
      {"no rows", batch({"num_affected_rows"}, {int64s({})}), std::nullopt},
      {"two rows", batch({"num_affected_rows"}, {int64s({1, 2})}), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The second batch reuses the first column under its name and is a distinct object, so the
    // reads below can tell the two batches apart.
    auto second = batch({row.first->schema()->field(0)->name()}, {row.first->column(0)});
    auto stream = memory_stream(row.first->schema(), {row.first, second});
    ASSERT_NE(stream, nullptr);
    // Only signed integers up to 64 bits in exactly one non-null row give a count. Unsigned, text,
    // floating, null, empty and two-row columns give nullopt rather than an error.
    auto count = run_bounded(read_dml_counts(*stream));
    ASSERT_TRUE(count && count->has_value());
    EXPECT_EQ(**count, row.count);
    // The consumer sees the same first batch, then the rest.
    auto next = run_bounded(stream->next_batch());
    ASSERT_TRUE(next && next->has_value());
    // Compares the shared_ptr itself, so the consumer must get the very batch the count read
    // looked at, not a copy.
    EXPECT_EQ(next->value(), row.first);
    next = run_bounded(stream->next_batch());
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ(next->value(), second);
  }
}

TEST(ReadDmlCounts, NotACountSchemaReadsNothing) {
  auto data = batch({"num_inserted_rows"}, {int64s({4})});
  auto stream = memory_stream(data->schema(), {data});
  // A schema without num_affected_rows is not a count schema, so no batch is pulled and
  // current_batch stays null.
  auto count = run_bounded(read_dml_counts(*stream));
  ASSERT_TRUE(count && count->has_value());
  EXPECT_EQ(**count, std::nullopt);
  EXPECT_EQ(stream->current_batch(), nullptr) << "nothing was read";

  // A schema with no columns at all also gives nullopt and no error.
  auto empty = memory_stream(arrow::schema({}), {});
  count = run_bounded(read_dml_counts(*empty));
  ASSERT_TRUE(count && count->has_value());
  EXPECT_EQ(**count, std::nullopt);
}

TEST(ReadDmlCounts, NoBatchLeavesTheStreamAtItsEndWithoutReporting) {
  auto schema = arrow::schema({arrow::field("num_affected_rows", arrow::int64())});
  auto stream = memory_stream(schema, {});
  // A count schema whose stream ends before any batch gives nullopt, not an error.
  auto count = run_bounded(read_dml_counts(*stream));
  ASSERT_TRUE(count && count->has_value());
  EXPECT_EQ(**count, std::nullopt);

  // The recorder attached afterwards hears of the end when the consumer
  // reaches it, once.
  auto recorder = std::make_shared<CountingRecorder>();
  stream->attach_recorder(recorder);
  // Reading past the end twice gives nullptr both times, yet the recorder must see one emit and
  // one consumption only.
  for (int i = 0; i < 2; ++i) {
    auto next = run_bounded(stream->next_batch());
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ(next->value(), nullptr);
  }
  EXPECT_EQ(recorder->emits, 1);
  EXPECT_EQ(recorder->consumed, 1);
}

TEST(ReadDmlCounts, AfterTheConsumerReadNothingMoreIsRead) {
  auto first = batch({"num_affected_rows"}, {int64s({9})});
  auto second = batch({"num_affected_rows"}, {int64s({8})});
  auto stream = memory_stream(first->schema(), {first, second});
  // The consumer takes the first batch (9) before the count read. The count read then gives
  // nullopt instead of 9, and does not pull the batch holding 8.
  ASSERT_TRUE(run_bounded(stream->next_batch()).value().has_value());
  auto count = run_bounded(read_dml_counts(*stream));
  ASSERT_TRUE(count && count->has_value());
  EXPECT_EQ(**count, std::nullopt);
  auto next = run_bounded(stream->next_batch());
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ(next->value(), second) << "the second batch was not consumed by the count read";
}

TEST(ReadDmlCounts, ReaderErrorIsReturnedAndStaysTheStreamsError) {
  auto schema = arrow::schema({arrow::field("num_affected_rows", arrow::int64())});
  auto reader = std::make_unique<FailingReader>(schema);
  FailingReader* raw = reader.get();
  auto stream = stream_over(std::move(reader));
  ASSERT_NE(stream, nullptr);
  // The outer check is the bounded run; the inner Result carries the reader's error with its kind
  // and message unchanged.
  auto count = run_bounded(read_dml_counts(*stream));
  ASSERT_TRUE(count.has_value());
  ASSERT_FALSE(count->has_value());
  EXPECT_EQ(count->error().kind, ErrorKind::DataLoss);
  EXPECT_EQ(count->error().message, "chunk went missing");
  // The stream keeps that error and returns it again without a second reader call, so `calls`
  // stays 1.
  auto next = run_bounded(stream->next_batch());
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(next->has_value()) << "no batch past a failed read";
  EXPECT_EQ(next->error().message, "chunk went missing");
  EXPECT_EQ(raw->calls, 1);
}

}  // namespace
}  // namespace quarn::statement
