/*
 * Checks the result post-processor, which wraps a batch reader and, depending on its options,
 * rewrites struct and duration columns to text, turns Null columns into string columns, and
 * renames and annotates fields from manifest columns. Each test builds an in-memory reader over
 * ready-made batches, wraps it, and reads the schema and then a batch on a fresh io_context. The
 * schema that wrap reports and each batch's own schema must agree, so the tests compare them.
 * Errors tested include a batch whose shape breaks the advertised schema, a value the renderer
 * refuses, and a schema that cannot be read, for both eager and deferred wrapping.
 */
#include "reader/post_processor/post_processor.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "unit/reader_test_support.h"

namespace quarn::reader {
namespace {

namespace asio = boost::asio;
using testing::run;

// ValueOrDie aborts the test binary on malformed JSON, so every literal passed here must parse for
// its type.
std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// type_text starts equal to type_name; tests that need a fuller type text overwrite it afterwards,
// as the manifest test does for the struct.
ManifestColumn column(std::string name, std::string type_name, std::int32_t position) {
  ManifestColumn c;
  c.name = std::move(name);
  c.type_name = type_name;
  c.type_text = type_name;
  c.position = position;
  return c;
}

// A batch with an int, a struct, a duration and a Null column.
std::shared_ptr<arrow::RecordBatch> mixed_batch() {
  auto st = arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())});
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("s", st),
                               arrow::field("d", arrow::duration(arrow::TimeUnit::MILLI)),
                               arrow::field("n", arrow::null())},
                              arrow::key_value_metadata({"origin"}, {"test"}));
  return arrow::RecordBatch::Make(
      schema, 2,
      {from_json(arrow::int64(), "[1, 2]"), from_json(st, R"([{"a": 1, "b": "x"}, null])"),
       from_json(arrow::duration(arrow::TimeUnit::MILLI), "[-1, null]"), from_json(arrow::null(), "[null, null]")});
}

// The schema is kept apart from the batch so tests can check that the advertised schema matches
// what next_batch actually yields.
struct Processed {
  std::shared_ptr<arrow::Schema> schema;
  Result<std::shared_ptr<arrow::RecordBatch>> batch;
};

// Only the first batch is read, so every test sees the rewriting of one batch.
Processed process(std::vector<std::shared_ptr<arrow::RecordBatch>> batches, ResultPostProcessor::Options options,
                  std::shared_ptr<arrow::Schema> schema = nullptr) {
  asio::io_context ctx;
  // With no schema given, the first batch's schema is used, so batches must not be empty then.
  if (!schema) schema = batches.front()->schema();
  auto wrapped = run(ctx, ResultPostProcessor::wrap(std::make_unique<MemoryBatchReader>(schema, batches),
                                                    std::move(options)));
  EXPECT_TRUE(wrapped);
  auto s = run(ctx, (*wrapped)->schema());
  auto b = run(ctx, (*wrapped)->next_batch());
  return {*s, std::move(b)};
}

TEST(PostProcessor, RewritesColumnsBehindTheirKnobs) {
  struct Case {
    const char* name;
    bool json;
    bool intervals;
    std::vector<arrow::Type::type> types;
    std::string struct_text;    // column 1, row 0 when rewritten
    std::string duration_text;  // column 2, row 0 when rewritten
  } cases[] = {
      {"both knobs clear", false, false,
       {arrow::Type::INT64, arrow::Type::STRUCT, arrow::Type::DURATION, arrow::Type::STRING}, "", ""},
      {"complex as JSON", true, false,
       {arrow::Type::INT64, arrow::Type::STRING, arrow::Type::DURATION, arrow::Type::STRING}, R"({"a":1,"b":"x"})", ""},
      {"intervals as text", false, true,
       {arrow::Type::INT64, arrow::Type::STRUCT, arrow::Type::STRING, arrow::Type::STRING}, "", "-0 00:00:00.001000000"},
      {"both", true, true,
       {arrow::Type::INT64, arrow::Type::STRING, arrow::Type::STRING, arrow::Type::STRING}, R"({"a":1,"b":"x"})",
       "-0 00:00:00.001000000"},
  };
  // The input is built once; the rewritten output for each case is compared against its untouched
  // columns and metadata.
  auto input = mixed_batch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With columns left out, no field is renamed or annotated, so only the two knobs change the
    // output.
    auto out = process({input}, {.columns = std::nullopt, .complex_types_as_json = c.json, .intervals_as_string = c.intervals});
    ASSERT_TRUE(out.batch) << out.batch.error().to_string();
    const auto& batch = **out.batch;
    // Passing true also compares field metadata, so the batch must carry exactly the schema that
    // schema() advertised.
    ASSERT_TRUE(batch.schema()->Equals(*out.schema, true));
    // Schema-level metadata, origin=test here, survives every combination of knobs.
    EXPECT_TRUE(out.schema->metadata()->Equals(*input->schema()->metadata()));
    for (int i = 0; i < 4; ++i) {
      // The Null column shows up as STRING in all four cases, including the one with both knobs
      // clear.
      EXPECT_EQ(batch.column(i)->type_id(), c.types[i]) << "column " << i;
      EXPECT_EQ(out.schema->field(i)->name(), input->schema()->field(i)->name());
    }
    // Untouched columns are shared, not copied.
    EXPECT_EQ(batch.column(0).get(), input->column(0).get());
    // Null-typed column: all-null text whatever the knobs.
    EXPECT_EQ(batch.column(3)->null_count(), 2);
    if (!c.struct_text.empty()) {
      const auto& text = static_cast<const arrow::StringArray&>(*batch.column(1));
      EXPECT_EQ(text.GetString(0), c.struct_text);
      EXPECT_TRUE(text.IsNull(1));
    }
    if (!c.duration_text.empty()) {
      const auto& text = static_cast<const arrow::StringArray&>(*batch.column(2));
      EXPECT_EQ(text.GetString(0), c.duration_text);
      EXPECT_TRUE(text.IsNull(1));
    }
  }
}

TEST(PostProcessor, AnnotatesFieldsFromTheManifest) {
  auto input = mixed_batch();
  // Position 1 ties this manifest entry to the struct column "s", which takes its name from the
  // entry.
  ManifestColumn s = column("S_RENAMED", "STRUCT", 1);
  s.type_text = "STRUCT<a: INT, b: STRING>";
  ManifestColumn d = column("D", "INTERVAL", 2);
  d.type_precision = 10;
  d.type_scale = -2;
  d.type_interval_type = "DAY TO SECOND";
  // Entries at positions -1 and 9 fall outside the four input columns; the test expects them to be
  // skipped without an error, so field 0 stays unannotated.
  std::vector<ManifestColumn> columns{s, d, column("ignored", "INT", -1), column("late", "INT", 9)};
  auto out = process({input}, {.columns = columns, .complex_types_as_json = true, .intervals_as_string = false});
  ASSERT_TRUE(out.batch);
  EXPECT_EQ(out.schema->field(0)->name(), "i");
  // Field 0 has no manifest entry, so it gets no metadata at all, not even an empty map.
  EXPECT_EQ(out.schema->field(0)->metadata(), nullptr);
  const auto& f1 = out.schema->field(1);
  EXPECT_EQ(f1->name(), "S_RENAMED");
  EXPECT_EQ(f1->type()->id(), arrow::Type::STRING);  // rewritten, metadata kept
  EXPECT_EQ(f1->metadata()->Get("vantrel.type_name").ValueOrDie(), "STRUCT");
  EXPECT_EQ(f1->metadata()->Get("vantrel.type_text").ValueOrDie(), "STRUCT<a: INT, b: STRING>");
  // Only fields the manifest entry sets get a key; the struct entry has no precision, so that key
  // is absent.
  EXPECT_FALSE(f1->metadata()->Contains("vantrel.type_precision"));
  const auto& f2 = out.schema->field(2);
  EXPECT_EQ(f2->name(), "D");
  // The duration keeps its type because intervals_as_string is off here; the manifest annotates it
  // but does not convert it.
  EXPECT_EQ(f2->type()->id(), arrow::Type::DURATION);
  EXPECT_EQ(f2->metadata()->Get("vantrel.type_precision").ValueOrDie(), "10");
  // Scale is copied as signed text, so -2 becomes "-2" with no clamping.
  EXPECT_EQ(f2->metadata()->Get("vantrel.type_scale").ValueOrDie(), "-2");
  EXPECT_EQ(f2->metadata()->Get("vantrel.type_interval_type").ValueOrDie(), "DAY TO SECOND");
}

TEST(PostProcessor, PassThroughAndShapeCheck) {
  asio::io_context ctx;
  auto batch = testing::int_batch(0, 3);
  // No manifest, nothing to rewrite: the very same batch object comes out.
  auto plain = process({batch}, {});
  ASSERT_TRUE(plain.batch);
  EXPECT_EQ(plain.batch->get(), batch.get());

  // With a manifest the batch is re-labelled; one that disagrees with the
  // advertised schema fails with the shape-check message.
  auto wider = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("x", arrow::int64()), arrow::field("y", arrow::int64())}), 3,
      {batch->column(0), batch->column(0)});
  // The reader advertises the one-column schema but yields the two-column batch second, which is
  // what the shape check must catch.
  auto wrapped = run(ctx, ResultPostProcessor::wrap(
                              std::make_unique<MemoryBatchReader>(batch->schema(),
                                                                  std::vector{batch, wider}),
                              {.columns = std::vector{column("X", "BIGINT", 0)}}));
  ASSERT_TRUE(wrapped);
  auto first = run(ctx, (*wrapped)->next_batch());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->schema()->field(0)->name(), "X");
  // Relabelling renames the field but shares the column array instead of copying it.
  EXPECT_EQ((*first)->column(0).get(), batch->column(0).get());
  // The mismatch is found only when the offending batch is read, after the first batch came
  // through.
  auto second = run(ctx, (*wrapped)->next_batch());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(second.error().message.starts_with(
      "ResultPostProcessor: upstream batch shape disagrees with the schema it advertised: "))
      << second.error().message;
}

TEST(PostProcessor, ListViewIsNotComplexAndErrorsPassThrough) {
  auto lv = arrow::list_view(arrow::int32());
  auto array = from_json(lv, "[[1, 2]]");
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("lv", lv)}), 1, {array});
  // A list_view column is not treated as complex, so the JSON knob leaves it as it is.
  auto out = process({batch}, {.complex_types_as_json = true});
  ASSERT_TRUE(out.batch);
  EXPECT_EQ((*out.batch)->column(0)->type_id(), arrow::Type::LIST_VIEW);

  // A value the renderer refuses fails the batch.
  auto tl = arrow::list(arrow::time64(arrow::TimeUnit::NANO));
  // Nanosecond time64 inside a list is a value the JSON renderer refuses, so the whole batch fails
  // with InvalidArgument.
  auto bad = arrow::RecordBatch::Make(arrow::schema({arrow::field("t", tl)}), 1, {from_json(tl, "[[5]]")});
  auto failed = process({bad}, {.complex_types_as_json = true});
  ASSERT_FALSE(failed.batch);
  EXPECT_EQ(failed.batch.error().kind, ErrorKind::InvalidArgument);
}

// schema() always fails, so any wrapper must surface that error; next_batch is never expected to
// supply data.
class FailingSchemaReader final : public ResultReader {
 public:
  asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override {
    co_return fail(QuarnError::create("no schema here"));
  }
  asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override {
    co_return std::shared_ptr<arrow::RecordBatch>{};
  }
};

TEST(PostProcessor, DeferredWrapperReportsTheSchemaErrorEveryTime) {
  asio::io_context ctx;
  // The deferred wrapper is built without reading the schema, so construction succeeds and the
  // failure only appears on use.
  auto wrapped = ResultPostProcessor::create_deferred(std::make_unique<FailingSchemaReader>(), {});
  // Two rounds show the error is kept and reported on every call, to schema() and to next_batch()
  // alike.
  for (int i = 0; i < 2; ++i) {
    auto s = run(ctx, wrapped->schema());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "no schema here");
    auto b = run(ctx, wrapped->next_batch());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "no schema here");
  }
  // wrap reads the schema at once, so the same error comes back from the wrap call itself.
  auto eager = run(ctx, ResultPostProcessor::wrap(std::make_unique<FailingSchemaReader>(), {}));
  ASSERT_FALSE(eager);
  EXPECT_EQ(eager.error().message, "no schema here");
}

}  // namespace
}  // namespace quarn::reader
