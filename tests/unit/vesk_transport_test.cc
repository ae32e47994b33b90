// Pure parts of the REST transport: classification, link checks, cells and
// diagnostic forms. No server.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/vesk/rest_transport.h"

namespace quarn::client {
namespace {

using namespace std::chrono_literals;

// Builds a response whose statement_id is "s", which the closed-state error message quotes back as
// "Statement s".
StatementResponse response_with(StatementStatus status) {
  StatementResponse r;
  r.statement_id = "s";
  r.status = std::move(status);
  return r;
}

// Each row pairs a status with either the progress expected on success or the error fields it must
// produce. Kind and message are ignored for rows that expect a progress.
TEST(StatementStateToResultTest, Classification) {
  struct Row {
    const char* name;
    StatementStatus status;
    std::optional<StatementProgress> progress;
    ErrorKind kind = ErrorKind::Internal;
    std::string message;
    std::optional<std::string> sql_state;
    std::optional<std::string> error_code;
  };
  auto status = [](StatementState s) {
    StatementStatus st;
    st.state = s;
    return st;
  };
  // Every failed status carries display_message "shown", so the loop can check that it passes
  // through into the error.
  auto failed = [&](std::optional<ServiceError> error, std::optional<std::string> sql_state) {
    StatementStatus st = status(StatementState::Failed);
    st.error = std::move(error);
    st.sql_state = std::move(sql_state);
    st.display_message = "shown";
    return st;
  };
  // A sql_state is used as given only when it has five characters. Otherwise the code after
  // "SQLSTATE: " in the message is used: "4200" is dropped and "22012" is read from "boom
  // SQLSTATE: 22012". error_code comes from the error record's first field, such as "E1".
  const Row rows[] = {
      {"pending", status(StatementState::Pending), StatementProgress::Running, ErrorKind::Internal, "", std::nullopt, std::nullopt},
      {"running", status(StatementState::Running), StatementProgress::Running, ErrorKind::Internal, "", std::nullopt, std::nullopt},
      {"succeeded", status(StatementState::Succeeded), StatementProgress::Finished, ErrorKind::Internal, "", std::nullopt, std::nullopt},
      // Closed with nothing left to read (with a manifest it is finished:
      // StatementPollTest.ClassificationOfClosedAnswers).
      {"closed, without manifest or result", status(StatementState::Closed), std::nullopt,
       ErrorKind::NotFound, "Statement s was closed on the server before its result was read",
       std::nullopt, std::nullopt},
      {"failed without error record", failed(std::nullopt, std::nullopt), std::nullopt,
       ErrorKind::SqlError, "Unknown error", std::nullopt, std::nullopt},
      {"failed, 5-byte sql_state wins", failed(ServiceError{"E1", "boom SQLSTATE: 22012", std::nullopt}, "42000"),
       std::nullopt, ErrorKind::SqlError, "boom SQLSTATE: 22012", "42000", "E1"},
      {"failed, 4-byte sql_state falls back to the message",
       failed(ServiceError{std::nullopt, "boom SQLSTATE: 22012", std::nullopt}, "4200"), std::nullopt,
       ErrorKind::SqlError, "boom SQLSTATE: 22012", "22012", std::nullopt},
      {"failed, neither", failed(ServiceError{std::nullopt, "boom", std::nullopt}, "4200"),
       std::nullopt, ErrorKind::SqlError, "boom", std::nullopt, std::nullopt},
      {"failed, empty error record", failed(ServiceError{}, std::nullopt), std::nullopt,
       ErrorKind::SqlError, "Unknown error", std::nullopt, std::nullopt},
      {"canceled", status(StatementState::Canceled), std::nullopt, ErrorKind::Cancelled,
       "Statement was canceled", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    auto r = statement_state_to_result(response_with(row.status));
    if (row.progress) {
      ASSERT_TRUE(r) << row.name;
      EXPECT_EQ(*r, *row.progress) << row.name;
      continue;
    }
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind, row.kind) << row.name;
    // None of these classified errors is retryable, and none carries an HTTP status.
    EXPECT_FALSE(r.error().retryable) << row.name;
    EXPECT_EQ(r.error().message, row.message) << row.name;
    EXPECT_EQ(r.error().sql_state, row.sql_state) << row.name;
    EXPECT_EQ(r.error().error_code, row.error_code) << row.name;
    EXPECT_FALSE(r.error().http_status) << row.name;
    // Only failed rows set display_message, so only those rows check it.
    if (row.status.display_message) {
      EXPECT_EQ(r.error().display_message, "shown") << row.name;
    }
  }
}

// Parses a successful response with one external link, checks its expiration, then converts the
// link and reads back its fields. A second body shows an out-of-range expiration being rejected by
// the check, not by parsing.
TEST(ConvertStatementResponseTest, LinksAndBadExpiration) {
  auto read = StatementExecutionResponse::from_json(
      R"({"statement_id":"s","status":{"state":"SUCCEEDED"},"result":{"data_array":[["1"]],)"
      R"("attachment":"QUJD","external_links":[{"external_link":"https://h/x?sig=1",)"
      R"("expiration":"2030-01-01T01:00:00+01:00","chunk_index":0,"row_offset":0,"row_count":1,)"
      R"("byte_count":3}]}})");
  ASSERT_TRUE(read) << read.error().message;
  // Parsing alone accepts a bad timestamp, as the second half shows; the expiration is only
  // validated here.
  auto checked = check_link_expirations(*read);
  ASSERT_TRUE(checked) << checked.error().to_string();
  // converted only aliases read; no separate conversion step happens here.
  const auto* converted = &*read;
  std::vector<SkyHaulLink> links;
  for (const auto& link : *converted->result->external_links) {
    // value() throws if the conversion fails, which fails the test.
    links.push_back(SkyHaulLink::from_external_link(link).value());
  }
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].url, "https://h/x?sig=1");
  // 01:00 at +01:00 gives a 60-minute offset and a UTC instant of midnight on 2030-01-01.
  EXPECT_EQ(links[0].expiration.offset, 60min);
  EXPECT_EQ(links[0].expiration.utc, std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
  EXPECT_TRUE(links[0].http_headers.empty());
  EXPECT_EQ(converted->result->attachment, "ABC");

  // Hour 25 is out of range. This body has no statement_id and still parses.
  auto bad = StatementExecutionResponse::from_json(
      R"({"status":{"state":"SUCCEEDED"},"result":{"external_links":[{"external_link":"u",)"
      R"("expiration":"2030-01-01 25:00:00Z","chunk_index":0,"row_offset":0,"row_count":1,"byte_count":3}]}})");
  ASSERT_TRUE(bad);
  auto failed = check_link_expirations(*bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(failed.error().message, "Invalid expiration timestamp: input is out of range");
}

// Rows with a null error must parse, and the rest must fail with exactly that message. Accepted
// forms include lowercase t and z, a space separator, a nine-digit fraction and a leap second at
// :60. 2023-02-29 fails because 2023 is not a leap year.
TEST(Rfc3339Test, Table) {
  struct Row {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Row rows[] = {
      {"2024-02-29T23:59:59Z", nullptr},
      {"2024-02-29t23:59:59.123456789z", nullptr},
      {"2024-02-29 23:59:59-08:30", nullptr},
      {"2016-12-31T23:59:60Z", nullptr},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00Zx", "trailing input"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"tomorrow", "input contains invalid characters"},
      {"", "premature end of input"},
  };
  for (const auto& row : rows) {
    auto r = parse_rfc3339(row.text);
    if (row.error == nullptr) {
      EXPECT_TRUE(r) << row.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << row.text;
      EXPECT_EQ(r.error(), row.error) << row.text;
    }
  }
  // Local 00:00:01.5 at -00:30 is half an hour behind UTC, so the instant is 1.5 s plus 30 minutes
  // after the epoch.
  auto frac = parse_rfc3339("1970-01-01T00:00:01.5-00:30");
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->utc.time_since_epoch(), 1500ms + 30min);
}

// Repeated trailing slashes on the host collapse before /api/2.0/sql is appended. debug_string
// prints the host as given and escapes the quote in the warehouse id.
TEST(VeskRestTransportUnitTest, CellsConfigAndDiagnosticForms) {
  auto transport = VeskRestTransport::create("https://host.example//", "wh\"1",
                                             TransportConfig{}, nullptr);
  EXPECT_EQ(transport->base_url(), "https://host.example/api/2.0/sql");
  EXPECT_EQ(transport->config(), TransportConfig{});
  EXPECT_EQ(transport->config().poll_timeout, 600s);
  EXPECT_EQ(transport->config().poll_interval, 500ms);
  EXPECT_EQ(transport->debug_string(),
            "VeskRestTransport { host: \"https://host.example//\", warehouse_id: \"wh\\\"1\", "
            "config: TransportConfig { poll_timeout: 600s, poll_interval: 500ms, skyhaul_enabled: "
            "true } }");

  // The runtime handle is set once; a second fill keeps the first.
  boost::asio::io_context first;
  boost::asio::io_context second;
  // No handle is present before the first set.
  EXPECT_EQ(transport->runtime_handle(), nullptr);
  EXPECT_TRUE(transport->set_runtime_handle(first.get_executor()));
  EXPECT_FALSE(transport->set_runtime_handle(second.get_executor()));
  ASSERT_NE(transport->runtime_handle(), nullptr);
  // The stored handle compares equal to the first context's executor, so the second set changed
  // nothing.
  EXPECT_TRUE(*transport->runtime_handle() == boost::asio::any_io_executor(first.get_executor()));

  // Table types come back in this fixed order.
  EXPECT_EQ(transport->list_table_types(),
            (std::vector<std::string>{"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"}));
  // Durations print in readable units: 1500ms as 1.5s and 250us as 250µs.
  EXPECT_EQ((TransportConfig{.poll_timeout = 1500ms, .poll_interval = 250us, .skyhaul_enabled = false})
                .debug_string(),
            "TransportConfig { poll_timeout: 1.5s, poll_interval: 250µs, skyhaul_enabled: false }");
}

}  // namespace
}  // namespace quarn::client
