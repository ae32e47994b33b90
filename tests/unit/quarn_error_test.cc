/*
 * Unit tests for `QuarnError` and its helpers. They cover the blank errors made by each factory,
 * the text form and its order of optional details, and the mapping from HTTP status codes and
 * Arrow statuses. They also cover message chaining, the shared cause chain, merging server
 * details, SQLSTATE extraction and the propagation macros. Most tests are row tables, and
 * `SCOPED_TRACE` names the failing row.
 */
#include "quarn_error.h"

#include <cerrno>

#include <arrow/status.h>
#include <arrow/util/io_util.h>
#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(QuarnError, BlankErrorsPrintKindAndNoMessage) {
  struct Row {
    QuarnError error;
    std::string_view name;
    bool retryable;
    int c_status;
  };
  const Row rows[] = {
      {QuarnError::invalid_argument(), "InvalidArgument", false, 1},
      {QuarnError::unauthenticated(), "Unauthenticated", false, 2},
      {QuarnError::permission_denied(), "PermissionDenied", false, 3},
      {QuarnError::not_found(), "NotFound", false, 4},
      {QuarnError::resource_exhausted(), "ResourceExhausted", true, 5},
      {QuarnError::unavailable(), "Unavailable", true, 6},
      {QuarnError::timeout(), "Timeout", true, 7},
      {QuarnError::cancelled(), "Cancelled", false, 8},
      {QuarnError::data_loss(), "DataLoss", false, 9},
      {QuarnError::internal(), "Internal", false, 10},
      {QuarnError::invalid_statement_handle(), "InvalidStatementHandle", false, 11},
      {QuarnError::network(), "NetworkError", true, 12},
      {QuarnError::sql_error(), "SqlError", false, 13},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.to_string(), std::string(row.name) + ": (no message)");
    EXPECT_EQ(row.error.retryable, row.retryable);
    // The kind's enumerator value plus one must equal the C status (InvalidArgument 0 gives 1,
    // SqlError 12 gives 13), so reordering `ErrorKind` breaks this mapping.
    EXPECT_EQ(static_cast<int>(row.error.kind) + 1, row.c_status);
    // A factory-made error carries no HTTP status, SQLSTATE or location.
    EXPECT_FALSE(row.error.http_status || row.error.sql_state || row.error.location);
  }
}

TEST(QuarnError, TextFormShowsOptionalDetailsInOrder) {
  QuarnError e = QuarnError::not_found().append_message("table missing");
  e.sql_state = "42P01";
  e.vendor_code = -7;
  e = std::move(e).with_location("mod:12");
  // Details print in a fixed order after the message: SQLSTATE, vendor code, then location.
  EXPECT_EQ(e.to_string(), "NotFound: table missing [SQLSTATE 42P01] [vendor -7] (at mod:12)");

  // `create` alone yields InvalidArgument.
  QuarnError all = QuarnError::create("m");
  all.sql_state = "";
  all.error_code = "E";
  all.query_id = "q";  // never printed
  // An empty but present optional still prints its bracket, e.g. "[SQLSTATE ]" and "(at )":
  // presence, not content, decides.
  all.location = "";
  EXPECT_EQ(all.to_string(), "InvalidArgument: m [SQLSTATE ] [error_code E] (at )");
  // The fmt formatter must produce exactly `to_string`.
  EXPECT_EQ(fmt::format("{}", all), all.to_string());
}

TEST(QuarnError, FromHttpStatus) {
  struct Row {
    std::uint16_t status;
    ErrorKind kind;
    bool retryable;
  };
  // 400 and 418 both give InvalidArgument, while 399, 500, 502 and 505 all give Internal; only
  // 429, 503 and 504 are retryable.
  const Row rows[] = {
      {400, ErrorKind::InvalidArgument, false}, {418, ErrorKind::InvalidArgument, false},
      {401, ErrorKind::Unauthenticated, false}, {403, ErrorKind::PermissionDenied, false},
      {404, ErrorKind::NotFound, false},        {429, ErrorKind::ResourceExhausted, true},
      {503, ErrorKind::Unavailable, true},      {504, ErrorKind::Timeout, true},
      {500, ErrorKind::Internal, false},        {502, ErrorKind::Internal, false},
      {399, ErrorKind::Internal, false},        {505, ErrorKind::Internal, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    QuarnError e = QuarnError::from_http_status(row.status);
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.retryable, row.retryable);
    EXPECT_EQ(e.http_status, row.status);
    // The status alone is recorded, with no message text.
    EXPECT_TRUE(e.message.empty());
  }
}

TEST(QuarnError, ContextAndAppendMessage) {
  // `context` prefixes "could not " and joins an existing message with ": ".
  EXPECT_EQ(QuarnError::timeout().append_message("timed out").context("load settings").message,
            "could not load settings: timed out");
  // With no message, `context` adds no trailing colon.
  EXPECT_EQ(QuarnError::timeout().context("load settings").message, "could not load settings");
  EXPECT_EQ(QuarnError::internal().append_message("b").message, "b");
  // The first `append_message` sets the text, and later ones join with "; ".
  EXPECT_EQ(QuarnError::internal().append_message("a").append_message("b").message, "a; b");

  QuarnError with_details = QuarnError::sql_error();
  with_details.sql_state = "42000";
  with_details = std::move(with_details).context("run");
  // `context` rewrites only the message, so SQLSTATE survives.
  EXPECT_EQ(with_details.sql_state, "42000");
}

TEST(QuarnError, CauseChainIsKeptAndCopiesShareIt) {
  QuarnError root = QuarnError::network().append_message("reset");
  QuarnError top = QuarnError::internal().append_message("fetch").with_cause(root);
  QuarnError copy = top;
  ASSERT_TRUE(copy.cause);
  EXPECT_EQ(copy.cause->message, "reset");
  // Copying shares the cause object rather than duplicating it: both point to the same address.
  EXPECT_EQ(copy.cause.get(), top.cause.get());
}

TEST(QuarnError, ServerDetailsReplaceOnlyPresentMembers) {
  struct FakeStatus {
    std::optional<std::string> display_message;
    std::optional<std::string> diagnostic_info;
    std::optional<std::string> error_details_json;
  };
  QuarnError e = QuarnError::sql_error();
  e.diagnostic_info = "old";
  // Any type with these three optional members is accepted. `std::nullopt` leaves the field as it
  // was, while an empty string still replaces it.
  e = std::move(e).with_server_details(FakeStatus{"shown", std::nullopt, ""});
  EXPECT_EQ(e.display_message, "shown");
  EXPECT_EQ(e.diagnostic_info, "old");
  EXPECT_EQ(e.error_details_json, "");
}

TEST(ExtractSqlstate, Table) {
  struct Row {
    std::string_view text;
    std::optional<std::string> want;
  };
  // Only uppercase "SQLSTATE:" matches. White space after the colon is optional and may be Unicode
  // (em space). Exactly five ASCII letters or digits are taken, and trailing text is ignored
  // ("0A000x"). A malformed first occurrence yields nothing even when a later one is valid.
  const Row rows[] = {
      {"error [SQLSTATE: 42P01] near x", "42P01"},
      {"SQLSTATE:\t0A000x", "0A000"},
      {"SQLSTATE: abcde", "abcde"},
      {"SQLSTATE:42P01", "42P01"},
      {"SQLSTATE:\xE2\x80\x83" "42P01", "42P01"},  // em space is white space
      {"sqlstate: 42P01", std::nullopt},
      {"SQLSTATE: 42P", std::nullopt},
      {"SQLSTATE: 42.01", std::nullopt},
      {"SQLSTATE: 42\xC3\xA9" "01", std::nullopt},
      {"SQLSTATE: x SQLSTATE: 42000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(extract_sqlstate(row.text), row.want);
  }
}

TEST(QuarnError, FromArrowStatus) {
  struct Row {
    std::string_view name;
    arrow::Status status;
    ErrorKind kind;
    std::string message;
  };
  // Invalid normally becomes InvalidArgument, but "divide by zero" and "overflow" become DataLoss,
  // and overflow gains an "arithmetic overflow: " prefix. Other codes become Internal with a
  // prefix naming their family, and UnknownError keeps its text bare.
  const Row rows[] = {
      {"not implemented", arrow::Status::NotImplemented("no kernel"), ErrorKind::InvalidArgument, "no kernel"},
      {"invalid", arrow::Status::Invalid("bad width"), ErrorKind::InvalidArgument, "bad width"},
      {"divide by zero", arrow::Status::Invalid("divide by zero"), ErrorKind::DataLoss, "divide by zero"},
      {"overflow", arrow::Status::Invalid("overflow"), ErrorKind::DataLoss, "arithmetic overflow: overflow"},
      {"cast", arrow::Status::TypeError("int to list"), ErrorKind::Internal, "cast error: int to list"},
      {"memory", arrow::Status::OutOfMemory("malloc"), ErrorKind::Internal, "memory error: malloc"},
      {"ipc", arrow::Status::SerializationError("bad flatbuffer"), ErrorKind::Internal, "IPC error: bad flatbuffer"},
      {"compute", arrow::Status::ExecutionError("kernel"), ErrorKind::Internal, "compute error: kernel"},
      {"unknown", arrow::Status::UnknownError("other"), ErrorKind::Internal, "other"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QuarnError e = QuarnError::from_arrow(row.status);
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.message, row.message);
    // No Arrow status is retryable, and none carries an HTTP status.
    EXPECT_FALSE(e.retryable);
    EXPECT_FALSE(e.http_status);
  }
}

TEST(QuarnError, FromArrowIoErrorCarriesOsText) {
  arrow::Status st = arrow::internal::IOErrorFromErrno(ENOENT, "read");
  QuarnError e = QuarnError::from_arrow(st);
  // The I/O prefix is followed by Arrow's errno detail, so the OS text for ENOENT appears at the
  // end.
  EXPECT_EQ(e.to_string(), std::string("Internal: I/O error: read: ") + std::strerror(ENOENT));
}

TEST(QuarnError, PropagationMacros) {
  auto fails = []() -> Result<int> { return fail(QuarnError::create("boom")); };
  auto uses = [&]() -> Result<int> {
    // On error the macro returns from `uses` before `v + 1` runs, passing the original message
    // through.
    QUARN_ASSIGN_OR_RETURN(int v, fails());
    return v + 1;
  };
  auto r = uses();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "boom");

  auto arrow_fails = []() -> Status {
    // The Arrow message reaches the `QuarnError` text unchanged.
    QUARN_ARROW_RETURN_IF_ERROR(arrow::Status::Invalid("x"));
    return ok();
  };
  EXPECT_EQ(arrow_fails().error().message, "x");
}

}  // namespace
}  // namespace quarn
