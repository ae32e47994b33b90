/*
 * Checks how SessionReaderFactory turns a statement response into an empty reader, an inline Arrow
 * provider or an error, with its rules applied in a fixed priority order. The builders col,
 * manifest, response and inline_data assemble client responses. A table-driven test feeds each
 * response through create_raw_reader and create_reader and compares the error kind, retryability
 * and message prefix. The factory gets only an executor and no REST transport, so cases that
 * select cloud links or multi-chunk streaming show up as the "transport is gone" error rather than
 * as a reader. Two more tests check that an empty result takes its schema from the manifest, and
 * that an inline result is cut to the announced row count and carries the manifest's column names.
 */
#include "reader/factory.h"

#include <gtest/gtest.h>

#include "logging/capture.h"
#include "reader/inline/provider.h"
#include "unit/reader_test_support.h"

namespace quarn::reader {
namespace {

namespace asio = boost::asio;
using testing::int_batch;
using testing::ipc_stream;
using testing::run;

// Builds a column whose type_name and type_text hold the same text.
client::ColumnInfo col(std::string name, std::string type_text, std::int32_t position) {
  client::ColumnInfo c;
  c.name = std::move(name);
  // type_name must take its copy before the next line moves the string into type_text; swapping
  // the two assignments would leave type_name empty.
  c.type_name = type_text;
  c.type_text = std::move(type_text);
  c.position = position;
  return c;
}

// A manifest in ARROW_STREAM format with a BIGINT column A and a GEOMETRY column B. Both totals
// stay absent unless given, and several rules key on exactly those two fields: manifest(0,
// 5'000'000) means zero chunks but five million rows.
client::ResultManifest manifest(std::optional<std::int64_t> total_chunks, std::optional<std::int64_t> total_rows = {}) {
  client::ResultManifest m;
  m.format = "ARROW_STREAM";
  m.schema.columns = {col("A", "BIGINT", 0), col("B", "GEOMETRY", 1)};
  m.schema.column_count = 2;
  m.total_chunk_count = total_chunks;
  m.total_row_count = total_rows;
  return m;
}

// Every response carries statement id "stmt", the same id the tests pass to the factory.
client::StatementResponse response(client::StatementState state, std::optional<client::ResultManifest> m,
                                   std::optional<client::ResultData> data) {
  client::StatementResponse r;
  r.statement_id = "stmt";
  r.status.state = state;
  r.manifest = std::move(m);
  r.result = std::move(data);
  return r;
}

// Result data holding only an attachment; inline_data("") gives an attachment that is present but
// empty, which the factory treats as no data.
client::ResultData inline_data(std::string attachment) {
  client::ResultData d;
  d.attachment = std::move(attachment);
  return d;
}

// What a decision produced: a reader of some kind, or an error.
enum class Outcome { Empty, Inline, Error };

TEST(ReaderFactory, DecisionRulesInOrder) {
  using S = client::StatementState;
  const std::string arrow_bytes = ipc_stream({int_batch(0, 5)});
  // Inline data naming chunk 1 as next, which sends the factory down the streaming path.
  // chunk_index, row_offset and row_count can each be left absent to reach the check that needs
  // it.
  auto with_next = [&](std::optional<std::int64_t> chunk, std::optional<std::int64_t> offset,
                       std::optional<std::int64_t> count) {
    auto d = inline_data(arrow_bytes);
    d.next_chunk_index = 1;
    d.chunk_index = chunk;
    d.row_offset = offset;
    d.row_count = count;
    return d;
  };
  // external_links present with no attachment; links_and_inline shows that the links rule still
  // wins when an attachment is also there.
  client::ResultData links;
  links.external_links.emplace(1);
  client::ResultData links_and_inline = inline_data(arrow_bytes);
  links_and_inline.external_links.emplace(1);
  // Only an internal next-chunk link, with no attachment and no external links, which the factory
  // rejects as InvalidArgument.
  client::ResultData internal_link;
  internal_link.next_chunk_internal_link = "/internal";
  client::ResultData empty_attachment = inline_data("");
  // The failed state's message ends up in "Statement failed: boom"; with no message the factory
  // reports "Unknown error" instead.
  auto failed_with_message = response(S::Failed, std::nullopt, std::nullopt);
  failed_with_message.status.error = client::ServiceError{.message = "boom"};

  // One row of the decision table. kind and message are checked only for Outcome::Error, and
  // message is compared as a prefix because the parse error appends Arrow's own text.
  struct Case {
    const char* name;
    client::StatementResponse response;
    Outcome outcome;
    ErrorKind kind = ErrorKind::Internal;
    std::string message = "";
  } cases[] = {
      {"total_chunk_count 0 beats an attachment", response(S::Succeeded, manifest(0), inline_data(arrow_bytes)),
       Outcome::Empty},
      {"total_chunk_count 0 beats a failed state", response(S::Failed, manifest(0), std::nullopt), Outcome::Empty},
      {"total_chunk_count 0 announcing no rows", response(S::Succeeded, manifest(0, 0), inline_data(arrow_bytes)),
       Outcome::Empty},
      {"total_chunk_count 0 announcing rows, inline", response(S::Succeeded, manifest(0, 5'000'000),
                                                               inline_data(arrow_bytes)),
       Outcome::Error, ErrorKind::DataLoss,
       "The manifest announces 5000000 rows but total_chunk_count is 0; refusing to return an empty result"},
      {"total_chunk_count 0 announcing rows, links", response(S::Succeeded, manifest(0, 5'000'000), links),
       Outcome::Error, ErrorKind::DataLoss,
       "The manifest announces 5000000 rows but total_chunk_count is 0; refusing to return an empty result"},
      {"cloud links chosen (no transport in this test)", response(S::Succeeded, manifest(1), links),
       Outcome::Error, ErrorKind::Internal, "The session's REST transport is gone; cannot fetch further result links"},
      {"links win over an attachment", response(S::Succeeded, manifest(1), links_and_inline), Outcome::Error,
       ErrorKind::Internal, "The session's REST transport is gone; cannot fetch further result links"},
      {"inline without a manifest", response(S::Succeeded, std::nullopt, inline_data(arrow_bytes)), Outcome::Inline},
      {"inline with total_chunk_count 1", response(S::Running, manifest(1), inline_data(arrow_bytes)),
       Outcome::Inline},
      {"inline claiming 2 chunks without next_chunk_index",
       response(S::Succeeded, manifest(2), inline_data(arrow_bytes)), Outcome::Error, ErrorKind::DataLoss,
       "Inline-Arrow response is missing per-chunk next_chunk_index but the manifest reports total_chunk_count=2. "
       "Likely cause: server has not rolled out the bounded VESK API per-chunk continuation field. Refusing to "
       "silently truncate a multi-chunk result."},
      {"next_chunk_index without chunk_index", response(S::Succeeded, manifest(2), with_next({}, 0, 5)),
       Outcome::Error, ErrorKind::DataLoss,
       "Inline-Arrow initial response has next_chunk_index but is missing chunk_index \u2014 server contract violation"},
      {"next_chunk_index without row_offset", response(S::Succeeded, manifest(2), with_next(0, {}, 5)),
       Outcome::Error, ErrorKind::DataLoss,
       "Inline-Arrow initial response has next_chunk_index but is missing row_offset \u2014 server contract violation"},
      {"next_chunk_index without row_count", response(S::Succeeded, manifest(2), with_next(0, 0, {})),
       Outcome::Error, ErrorKind::DataLoss,
       "Inline-Arrow initial response has next_chunk_index but is missing row_count \u2014 cannot derive next-fetch "
       "row_offset safely"},
      {"streaming chosen (no transport in this test)", response(S::Succeeded, manifest(2), with_next(0, 0, 5)),
       Outcome::Error, ErrorKind::Internal, "The session's REST transport is gone; cannot fetch further inline chunks"},
      {"damaged attachment", response(S::Succeeded, manifest(1), inline_data("nope")), Outcome::Error,
       ErrorKind::Internal, "Failed to parse inline Arrow data: "},
      {"internal link only", response(S::Succeeded, manifest(1), internal_link), Outcome::Error,
       ErrorKind::InvalidArgument, "SkyHaul not available. Internal links not supported."},
      {"empty attachment falls through to the state", response(S::Succeeded, manifest(1), empty_attachment),
       Outcome::Empty},
      {"succeeded without data", response(S::Succeeded, manifest(1), std::nullopt), Outcome::Empty},
      {"closed without data", response(S::Closed, std::nullopt, std::nullopt), Outcome::Empty},
      {"succeeded without data, no rows announced", response(S::Succeeded, manifest(1, 0), std::nullopt),
       Outcome::Empty},
      {"closed with a manifest announcing no rows", response(S::Closed, manifest(1, 0), std::nullopt),
       Outcome::Empty},
      {"succeeded without data, rows announced", response(S::Succeeded, manifest(1, 1000), std::nullopt),
       Outcome::Error, ErrorKind::DataLoss,
       "The manifest announces 1000 rows but the answer carries no result data; refusing to return an empty result"},
      {"closed with a manifest announcing rows and no data", response(S::Closed, manifest(1, 1000), std::nullopt),
       Outcome::Error, ErrorKind::DataLoss,
       "The manifest announces 1000 rows but the answer carries no result data; refusing to return an empty result"},
      {"an empty attachment where rows are announced", response(S::Succeeded, manifest(1, 1000), empty_attachment),
       Outcome::Error, ErrorKind::DataLoss,
       "The manifest announces 1000 rows but the answer carries no result data; refusing to return an empty result"},
      {"failed with message", failed_with_message, Outcome::Error, ErrorKind::Internal, "Statement failed: boom"},
      {"failed without message", response(S::Failed, std::nullopt, std::nullopt), Outcome::Error, ErrorKind::Internal,
       "Statement failed: Unknown error"},
      {"canceled", response(S::Canceled, std::nullopt, std::nullopt), Outcome::Error, ErrorKind::Internal,
       "Statement was canceled"},
      {"running", response(S::Running, std::nullopt, std::nullopt), Outcome::Error, ErrorKind::InvalidArgument,
       "Statement is still executing. Poll for completion first."},
      {"pending", response(S::Pending, manifest(3), std::nullopt), Outcome::Error, ErrorKind::InvalidArgument,
       "Statement is still executing. Poll for completion first."},
  };
  // The factory has an executor but no REST transport, so a case whose rules pick cloud links or
  // inline streaming ends in the "transport is gone" Internal error; that message is how the table
  // tells which path was chosen.
  asio::io_context ctx;
  SessionReaderFactory factory({.runtime = ctx.get_executor()});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<arrow::Buffer> attachment;
    // The attachment buffer is passed on its own and stays null when the attachment is absent or
    // empty, so an empty attachment reaches the state rules as no data.
    if (c.response.result && c.response.result->attachment && !c.response.result->attachment->empty()) {
      attachment = testing::buffer(*c.response.result->attachment);
    }
    // create_raw_reader takes the attachment as an argument and returns the bare reader, so its
    // concrete type can be checked below.
    auto raw = factory.create_raw_reader("stmt", c.response, attachment);
    if (c.outcome == Outcome::Error) {
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error().kind, c.kind);
      // No decision error in this table may be marked retryable, whatever its kind.
      EXPECT_FALSE(raw.error().retryable);
      EXPECT_TRUE(raw.error().message.starts_with(c.message)) << raw.error().message;
      // The wrapped path fails the same way.
      auto wrapped = factory.create_reader("stmt", c.response);
      // create_reader is given only the response, and it must fail with the identical message, not
      // just the same prefix.
      ASSERT_FALSE(wrapped);
      EXPECT_EQ(wrapped.error().message, raw.error().message);
      continue;
    }
    ASSERT_TRUE(raw) << raw.error().to_string();
    if (c.outcome == Outcome::Empty) {
      // The dynamic_cast tells an EmptyReader from an InlineArrowProvider; a null result means the
      // factory built some other reader.
      EXPECT_NE(dynamic_cast<EmptyReader*>(raw->get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<InlineArrowProvider*>(raw->get()), nullptr);
    }
  }
}

TEST(ReaderFactory, EmptyResultSchemasComeFromTheManifest) {
  asio::io_context ctx;
  SessionReaderFactory factory({.runtime = ctx.get_executor()});
  auto m = manifest(0);
  m.result_compression = "lz4_frame";
  // compression_of matches the codec name case-sensitively: the lower-case spelling falls back to
  // None, while "LZ4_FRAME" selects Lz4Frame.
  EXPECT_EQ(compression_of(m), CompressionCodec::None);
  m.result_compression = "LZ4_FRAME";
  EXPECT_EQ(compression_of(m), CompressionCodec::Lz4Frame);

  // Zero chunks and no data give an empty reader whose schema comes from the manifest. BIGINT maps
  // to INT64, and the unmapped GEOMETRY becomes a nullable string that keeps its original text in
  // the field metadata.
  auto reader = factory.create_reader("stmt", response(client::StatementState::Succeeded, m, std::nullopt));
  ASSERT_TRUE(reader);
  auto schema = run(ctx, (*reader)->schema());
  ASSERT_TRUE(schema);
  ASSERT_EQ((*schema)->num_fields(), 2);
  EXPECT_EQ((*schema)->field(0)->type()->id(), arrow::Type::INT64);
  EXPECT_EQ((*schema)->field(1)->type()->id(), arrow::Type::STRING);  // unknown type text
  EXPECT_TRUE((*schema)->field(1)->nullable());
  // The post-processor annotated the fields.
  EXPECT_EQ((*schema)->field(1)->metadata()->Get("vantrel.type_text").ValueOrDie(), "GEOMETRY");

  logging::EventCapture capture;
  // With no manifest and no data, schema() still succeeds with zero fields, and a single warning
  // is logged.
  auto bare = factory.create_reader("stmt", response(client::StatementState::Succeeded, std::nullopt, std::nullopt));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*run(ctx, (*bare)->schema()))->num_fields(), 0);
  EXPECT_EQ(capture.with_message("No manifest available for empty result set, using empty schema").size(), 1u);
}

TEST(ReaderFactory, InlineResultIsTrimmedAndTakesTheAttachmentOver) {
  asio::io_context ctx;
  SessionReaderFactory factory({.runtime = ctx.get_executor()});
  // The stream holds two 5-row batches, 10 rows in all, while the manifest announces 7, so the
  // reader should stop after 5 + 2 rows and cut the second batch.
  auto r = response(client::StatementState::Succeeded, manifest(1, 7),
                    inline_data(ipc_stream({int_batch(0, 5), int_batch(5, 5)})));
  // Replacing the manifest's columns with one named X_NAME checks that batches come out under the
  // manifest's names rather than the stream's own.
  r.manifest->schema.columns = {col("X_NAME", "BIGINT", 0)};
  auto reader = factory.create_reader("stmt", std::move(r));
  ASSERT_TRUE(reader);
  std::int64_t rows = 0;
  // Reads until next_batch yields a null batch, which marks the end; an error fails the ASSERT
  // instead of ending the loop.
  while (true) {
    auto b = run(ctx, (*reader)->next_batch());
    ASSERT_TRUE(b);
    if (!*b) break;
    EXPECT_EQ((*b)->schema()->field(0)->name(), "X_NAME");
    rows += (*b)->num_rows();
  }
  EXPECT_EQ(rows, 7);
}

}  // namespace
}  // namespace quarn::reader
