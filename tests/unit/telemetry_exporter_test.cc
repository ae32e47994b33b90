// The HTTP exporter and the whole telemetry path over real loopback HTTP:
// session telemetry -> per-host client -> circuit breaker -> HTTP exporter ->
// VantrelHttpClient -> a local Beast sink.
// Designated initialisers in the tests leave optional members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "telemetry/exporter.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "client/http.h"
#include "logging/capture.h"
#include "support/http_test_server.h"
#include "support/telemetry_fakes.h"
#include "telemetry/circuit_breaker.h"
#include "telemetry/session_telemetry.h"
#include "telemetry/statement_telemetry.h"

namespace quarn::telemetry {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using client::RetryCategory;
using client::RetryConfig;
using client::RetryConfigMap;
using client::VantrelHttpClient;
using testing::Reply;
using testing::TestHttpServer;

// Returns a fixed bearer token, so the tests can check the Authorization header the sink receives.
class StaticTokenProvider final : public client::AuthProvider {
 public:
  std::string debug_string() const override { return "StaticTokenProvider"; }
  asio::awaitable<Result<std::string>> authorization_header() override { co_return "Bearer session-token"; }
};

// run_bounded yields an optional, which the tests check before looking at the export result inside
// it.
std::optional<ExportResult> run_export(HttpTelemetryExporter& exporter, TelemetryRequest request) {
  asio::io_context ctx;
  return testing::run_bounded(ctx, exporter.export_batch(std::move(request)));
}

// Zero min and max waits make any retry immediate. Every category gets the same config, so
// telemetry_retries sets max_retries for all of them, and the default of 0 means one attempt per
// batch.
std::shared_ptr<VantrelHttpClient> make_http_client(std::uint32_t telemetry_retries = 0) {
  RetryConfig c;
  c.min_wait = 0s;
  c.max_wait = 0s;
  c.overall_timeout = 30s;
  c.max_retries = telemetry_retries;
  auto http = VantrelHttpClient::create({}, RetryConfigMap{{RetryCategory::Vesk, c},
                                                           {RetryCategory::SkyHaul, c},
                                                           {RetryCategory::Auth, c},
                                                           {RetryCategory::Telemetry, c}});
  EXPECT_TRUE(http.has_value());
  (*http)->set_auth_provider(std::make_shared<StaticTokenProvider>());
  return *http;
}

TEST(TelemetryExporter, EndpointFromHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"h.example", "https://h.example/telemetry-ext"},
      {"h.example///", "https://h.example/telemetry-ext"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/telemetry-ext"},
      {"https://h.example/base/", "https://h.example/base/telemetry-ext"},
      {"HTTPS://h.example", "https://HTTPS://h.example/telemetry-ext"},
      {"", "https:///telemetry-ext"},
  };
  for (const auto& [host, endpoint] : cases) EXPECT_EQ(telemetry_endpoint(host), endpoint) << host;
  EXPECT_TRUE(validate_telemetry_endpoint("https://h.example/telemetry-ext").has_value());
  EXPECT_FALSE(validate_telemetry_endpoint("https:///telemetry-ext").has_value());
}

TEST(TelemetryExporter, ErrorTextForms) {
  EXPECT_EQ(TelemetryError::serialization("bad text").to_string(), "telemetry serialization failed: bad text");
  EXPECT_EQ(TelemetryError::export_failed("NotFound: x").to_string(), "telemetry export failed: NotFound: x");
}

// The POST uses the session's bearer token and a JSON body with uploadTime and the protoLogs
// strings. Only the status decides success.
TEST(TelemetryExporter, PostsBatchWithSessionCredentials) {
  TestHttpServer sink;
  sink.script("/telemetry-ext", {Reply{.status = 200, .body = "not json at all"}});
  // A trailing slash on the base URL still maps to /telemetry-ext.
  auto exporter = HttpTelemetryExporter::create(sink.url("/"), make_http_client());
  auto result = run_export(*exporter, TelemetryRequest{.uploadTime = 9, .protoLogs = {"{}"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << "success whatever the body holds";
  const auto reqs = sink.requests_to("/telemetry-ext");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer session-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"uploadTime":9,"protoLogs":["{}"]})");
}

TEST(TelemetryExporter, FailuresBecomeExportErrorsWithTheErrorText) {
  TestHttpServer sink;
  // A 404 response becomes an Export error whose text begins with NotFound.
  sink.script("/telemetry-ext", {Reply{.status = 404, .body = R"({"error_code":"X","message":"no such path"})"}});
  auto exporter = HttpTelemetryExporter::create(sink.url(""), make_http_client());
  auto result = run_export(*exporter, {.uploadTime = 1, .protoLogs = {"{}"}});
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, TelemetryError::Kind::Export);
  EXPECT_TRUE(result->error().to_string().starts_with("telemetry export failed: NotFound")) << result->error().to_string();

  // An empty host still yields an exporter; the bad endpoint only surfaces as an Export error when
  // a batch is sent.
  auto bad = HttpTelemetryExporter::create("", make_http_client());
  auto unparsable = run_export(*bad, {.uploadTime = 1, .protoLogs = {"{}"}});
  ASSERT_FALSE(unparsable->has_value());
  EXPECT_EQ(unparsable->error().kind, TelemetryError::Kind::Export);
}

// The large batch size and 1h interval mean only close or an explicit flush sends batches.
// Threshold 2 opens the breaker after two failures, and the 1h breaker timeout never expires
// during a test.
TelemetryConfig sink_config() {
  return TelemetryConfig{.enabled = true, .batch_size = 100, .flush_interval = 1h,
                         .close_flush_timeout = 300ms, .circuit_breaker_threshold = 2,
                         .circuit_breaker_timeout = 1h};
}

TEST(TelemetryExporter, SessionPostsThePayloadAndOffSendsNothing) {
  TestHttpServer sink;
  sink.script("/telemetry-ext", {Reply{.status = 200}});
  asio::io_context ctx;
  const std::string host = sink.url("");

  // A default TelemetryConfig leaves telemetry off, so neither the session log nor close reaches
  // the sink.
  auto off = TelemetryRuntime::create(TelemetryConfig{}, {host, "wh", std::nullopt}, TelemetryAuthChoice::Pat,
                                      std::nullopt, make_http_client(), "off-session", ctx.get_executor());
  off->emit_session_log(TelemetryOperationType::CREATE_SESSION, 2ms, nullptr);
  testing::run_bounded(ctx, off->close());
  EXPECT_TRUE(sink.requests().empty()) << "telemetry off sends nothing";

  // Workspace "7" is sent as workspace_id 7. Event ids are the session id plus a running count
  // starting at 1.
  auto on = TelemetryRuntime::create(sink_config(), {host, "wh", "7"}, TelemetryAuthChoice::Pat, std::nullopt,
                                     make_http_client(), "sess-9", ctx.get_executor());
  on->emit_session_log(TelemetryOperationType::CREATE_SESSION, 2ms, nullptr);
  auto rec = statement_telemetry_for(on, TelemetryStatementType::SQL, TelemetryOperationType::EXECUTE_STATEMENT);
  rec->set_statement_id("st-1");
  rec->emit(nullptr);
  // Both records are still queued here, so the close flush sends them together in one request.
  testing::run_bounded(ctx, on->close());

  const auto reqs = sink.requests_to("/telemetry-ext");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer session-token");
  const auto body = json::parse(reqs[0].body).as_object();
  EXPECT_GT(body.at("uploadTime").as_int64(), 1'600'000'000'000);
  const auto& logs = body.at("protoLogs").as_array();
  ASSERT_EQ(logs.size(), 2u);
  const auto first = json::parse(logs[0].as_string()).as_object();
  EXPECT_EQ(first.at("workspace_id").as_int64(), 7);
  EXPECT_EQ(first.at("frontend_log_event_id").as_string(), "sess-9-1");
  EXPECT_EQ(first.at("entry").at("sql_driver_log").at("driver_connection_params").at("host_info").at("host_url"),
            json::value(host));
  const auto second = json::parse(logs[1].as_string()).as_object();
  EXPECT_EQ(second.at("frontend_log_event_id").as_string(), "sess-9-2");
  EXPECT_EQ(second.at("entry").at("sql_driver_log").at("sql_statement_id").as_string(), "st-1");
}

// Every POST returns 503. Without retries, each flush reaches the sink once until two failures
// open the breaker, and the caller never sees an error.
TEST(TelemetryExporter, FailingSinkOpensTheBreakerAndNeverReachesTheCaller) {
  TestHttpServer sink;
  sink.script("/telemetry-ext", {Reply{.status = 503}});
  asio::io_context ctx;
  logging::EventCapture capture;
  auto t = TelemetryRuntime::create(sink_config(), {sink.url(""), "wh", std::nullopt}, TelemetryAuthChoice::Pat,
                                    std::nullopt, make_http_client(), "s", ctx.get_executor());
  // create returns the base interface, so the cast is needed to reach lease() and flush the shared
  // client directly.
  auto* runtime = dynamic_cast<TelemetryRuntime*>(t.get());
  ASSERT_NE(runtime, nullptr);
  auto client = runtime->lease().client();
  for (int i = 0; i < 3; ++i) {
    t->emit_session_log(TelemetryOperationType::CREATE_SESSION, 1ms, nullptr);
    testing::run_bounded(ctx, client->flush());
  }
  // Flushes one and two each fail and are logged. The third is declined by the open breaker and
  // logged once as dropped.
  EXPECT_EQ(sink.requests_to("/telemetry-ext").size(), 2u) << "threshold 2: the third batch is declined";
  EXPECT_EQ(capture.with_message("failed to export telemetry batch").size(), 2u);
  EXPECT_EQ(capture.with_message("telemetry circuit breaker open; dropping telemetry batch").size(), 1u);
  testing::run_bounded(ctx, t->close());
}

TEST(TelemetryExporter, HangingSinkCannotHoldCloseBeyondTheTimeout) {
  TestHttpServer sink;
  // The sink accepts the request and never replies, so the POST stays in flight until something
  // cancels it.
  sink.script("/telemetry-ext", {Reply{.action = Reply::Action::Silent}});
  asio::io_context ctx;
  auto t = TelemetryRuntime::create(sink_config(), {sink.url(""), "wh", std::nullopt}, TelemetryAuthChoice::Pat,
                                    std::nullopt, make_http_client(), "s", ctx.get_executor());
  t->emit_session_log(TelemetryOperationType::CREATE_SESSION, 1ms, nullptr);
  // The read timeout of the HTTP client is far longer than the run bound
  // here; close completes because the close-flush timeout cancels the POST.
  testing::run_bounded(ctx, t->close(), 20s);
  EXPECT_EQ(sink.requests_to("/telemetry-ext").size(), 1u);
}

}  // namespace
}  // namespace quarn::telemetry
