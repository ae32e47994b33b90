// Sessions against the local test warehouse over real HTTP: open, the
// session operations, close and drop, failed opens, and a leak check over
// repeated open/close cycles.
#include "session.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "client/http.h"
#include "client/retry.h"
#include "client/vesk/rest_transport.h"
#include "statement/executed_async.h"
#include "statement/mutable.h"
#include "logging/capture.h"
#include "logging/log_sink.h"
#include "support/runtime_await.h"
#include "support/warehouse.h"
#include "runtime/runtime.h"
#include "util/text.h"
#include "util/url.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kApi = "/api/2.0/sql";

using testing::await_on;

std::string header(const json::value& entry, std::string_view name) {
  for (const auto& [key, value] : entry.at("headers").as_object()) {
    if (util::iequals_ascii(key, name) && value.is_string()) return std::string(value.get_string());
  }
  return "<absent>";
}

json::value body_of(const json::value& entry) {
  return json::parse(std::string(entry.at("body").as_string()));
}

std::string method_of(const json::value& entry) {
  return std::string(entry.at("method").as_string());
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    warehouse_ = testing::TestWarehouse::start({}, &error);
    ASSERT_NE(warehouse_, nullptr) << error;
  }

  const testing::WarehouseInfo& info() const { return warehouse_->info(); }

  SessionBuilder builder(std::string http_path_suffix = "") const {
    SessionBuilder b;
    b.http_path(info().url, info().http_path + http_path_suffix)
        .auth(AuthConfig::Pat{info().token, std::nullopt});
    return b;
  }

  std::optional<Session> open(SessionBuilder b) {
    std::optional<Result<Session>> opened = await_on(rt_, Session::open(std::move(b)));
    if (!opened) return std::nullopt;
    if (!opened->has_value()) {
      ADD_FAILURE() << "open failed: " << opened->error().to_string();
      return std::nullopt;
    }
    return std::move(**opened);
  }

  Status run(asio::awaitable<Status> op) {
    std::optional<Status> out = await_on(rt_, std::move(op));
    if (!out) return fail(QuarnError::timeout());
    return std::move(*out);
  }

  // The SQL texts the session posted, in order.
  std::vector<std::string> posted_statements() {
    std::vector<std::string> out;
    for (const json::value& e : warehouse_->requests(std::string(kApi) + "/statements$")) {
      if (method_of(e) == "POST") out.emplace_back(body_of(e).at("statement").as_string());
    }
    return out;
  }

  // Requests matching the regex, waiting (bounded) until at least `count`
  // arrived: background clean-up is not awaited by anybody.
  json::array wait_requests(const std::string& method, const std::string& path_regex,
                            std::size_t count, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      json::array matching;
      for (const json::value& e : warehouse_->requests(path_regex)) {
        if (method_of(e) == method) matching.push_back(e);
      }
      if (matching.size() >= count || std::chrono::steady_clock::now() > deadline) return matching;
      std::this_thread::sleep_for(50ms);
    }
  }

  template <class T>
  static bool wait_expired(const std::weak_ptr<T>& weak, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return weak.expired();
  }

  std::unique_ptr<testing::TestWarehouse> warehouse_;
  runtime::Runtime rt_{"session-test", 2};
};

// --- Open --------------------------------------------------------------------

TEST_F(SessionTest, OpenSendsTheCreateRequestAndEveryRequestCarriesTheManagedHeaders) {
  struct Row {
    const char* name;
    std::string path_suffix;
    std::optional<CatalogSchema> catalog_schema;
    SessionConfMap session_conf;
    // The expected body besides warehouse_id.
    json::object body;
    std::string org_id;
    bool skyhaul_enabled;
  };
  const Row rows[] = {
      {"bare", "", std::nullopt, {}, {}, "<absent>", true},
      {"catalog only, knobs kept local, org id",
       "?o=12345",
       CatalogSchema{"main", std::nullopt, false},
       {{"skyhaul_enabled", "false"}, {"ANSI_MODE", "true"}},
       {{"catalog", "main"}, {"session_confs", {{"ANSI_MODE", "true"}}}},
       "12345",
       false},
      {"catalog and schema", "", CatalogSchema{"memory", "main", true}, {},
       {{"catalog", "memory"}, {"schema", "main"}}, "<absent>", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    warehouse_->clear_requests();
    SessionBuilder b = builder(row.path_suffix);
    if (row.catalog_schema) b.catalog_schema(*row.catalog_schema);
    b.session_conf(row.session_conf);
    std::optional<Session> session = open(std::move(b));
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(session->is_open());
    EXPECT_TRUE(session->autocommit());
    EXPECT_FALSE(session->session_id().empty());
    EXPECT_EQ(session->shared()->transport->config().skyhaul_enabled, row.skyhaul_enabled);
    ASSERT_TRUE(run(session->test()));

    json::array created = warehouse_->requests(std::string(kApi) + "/sessions$");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(method_of(created[0]), "POST");
    json::object want = row.body;
    want["warehouse_id"] = info().warehouse_id;
    EXPECT_EQ(body_of(created[0]), json::value(want));

    json::array all = warehouse_->requests();
    ASSERT_GE(all.size(), 2u) << "create session and SELECT 1";
    for (const json::value& e : all) {
      SCOPED_TRACE(json::serialize(e.at("path")));
      EXPECT_EQ(header(e, "Authorization"), "Bearer " + info().token);
      EXPECT_EQ(header(e, "x-vantrel-org-id"), row.org_id);
    }
    ASSERT_TRUE(run(std::move(*session).close()));
  }
}

// Front ends await the open on a strand, to order a Ctrl-C cancellation
// with the open itself. The session must not keep that strand as its
// runtime: its readers' stages would then run one after the other, never
// side by side.
TEST_F(SessionTest, OpenedOnAStrandTheSessionRunsOnTheExecutorBeneathIt) {
  const std::pair<const char*, asio::any_io_executor> strands[] = {
      {"strand of the io_context's executor", asio::make_strand(rt_.executor())},
      {"strand of a type-erased executor", asio::make_strand(asio::any_io_executor(rt_.executor()))},
  };
  for (const auto& [name, strand] : strands) {
    SCOPED_TRACE(name);
    auto open = [](SessionBuilder b) -> asio::awaitable<std::optional<Result<Session>>> {
      co_return co_await Session::open(std::move(b));
    };
    std::future<std::optional<Result<Session>>> opened =
        asio::co_spawn(strand, open(builder()), asio::use_future);
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Result<Session> session = *opened.get();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    const asio::any_io_executor& runtime = session->shared()->runtime.executor();
    EXPECT_EQ(runtime.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
    EXPECT_EQ(runtime.target<asio::strand<asio::any_io_executor>>(), nullptr);
    EXPECT_TRUE(runtime == asio::any_io_executor(rt_.executor()));
    EXPECT_TRUE(run(std::move(*session).close()).has_value());
  }
}

TEST_F(SessionTest, FailedChecksComeBeforeAnythingIsBuilt) {
  struct Row {
    const char* name;
    SessionBuilder builder;
    ErrorKind kind;
    std::string message;
  };
  SessionBuilder rejected;
  rejected.http_path(info().url, "/sql/1.0/warehouses/");
  SessionBuilder no_auth;
  no_auth.http_path(info().url, info().http_path);
  SessionBuilder bad_header = builder();
  bad_header.http_options(HttpOptions{.custom_headers = {{"X-Note", "a\r\nInjected: 1"}}});
  SessionBuilder empty_token = builder();
  empty_token.auth(AuthConfig::Pat{"", std::nullopt});

  Row rows[] = {
      {"rejected path wins over missing auth", rejected, ErrorKind::InvalidArgument,
       "http_path '/sql/1.0/warehouses/' does not match /sql/1.0/warehouses/{id} or "
       "/sql/1.0/endpoints/{id}"},
      {"missing auth", no_auth, ErrorKind::InvalidArgument, "SessionBuilder requires `auth(...)`"},
      {"HTTP client cannot be built", bad_header, ErrorKind::NetworkError,
       "Failed to construct HTTP client: InvalidArgument: "},
      {"empty token", empty_token, ErrorKind::InvalidArgument,
       "AuthConfig::Pat token must not be empty"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Result<Session>> opened = await_on(rt_, Session::open(std::move(row.builder)));
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->has_value());
    EXPECT_EQ(opened->error().kind, row.kind);
    EXPECT_THAT(opened->error().message, ::testing::StartsWith(row.message));
  }
  EXPECT_EQ(warehouse_->requests().size(), 0u) << "no failed open reached the server";
}

TEST_F(SessionTest, RejectedCreateReturnsTheServiceErrorAndSendsNoTelemetry) {
  SessionBuilder b = builder();
  b.auth(AuthConfig::Pat{"wrong-token", std::nullopt});
  TelemetryConfig telemetry;
  telemetry.enabled = true;
  telemetry.flush_interval = 100ms;
  b.telemetry(telemetry);
  std::optional<Result<Session>> opened = await_on(rt_, Session::open(std::move(b)));
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().kind, ErrorKind::Unauthenticated);
  EXPECT_EQ(opened->error().http_status, 401);

  // A successful open and close with the same telemetry settings, so that a
  // telemetry event of the failed open would have been flushed by now.
  SessionBuilder good = builder();
  good.telemetry(telemetry);
  std::optional<Session> session = open(std::move(good));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(run(std::move(*session).close()));

  std::string all_bodies;
  for (const json::value& e : warehouse_->requests("telemetry")) {
    all_bodies += std::string(e.at("body").as_string());
  }
  EXPECT_THAT(all_bodies, HasSubstr("CREATE_SESSION"));
  EXPECT_THAT(all_bodies, HasSubstr("DELETE_SESSION"));
  // One CREATE_SESSION only: the failed open recorded none.
  const auto first = all_bodies.find("CREATE_SESSION");
  EXPECT_EQ(all_bodies.find("CREATE_SESSION", first + 1), std::string::npos) << all_bodies;
}

TEST_F(SessionTest, AbandonedOpenReleasesEverythingAndSendsNothingMore) {
  // The first client of the process prepares the process-wide trust roots,
  // which under the sanitizers takes longer than the open is given here.
  ASSERT_TRUE(client::VantrelHttpClient::create({}, client::build_retry_configs({}, {})).has_value());
  warehouse_->add_fault(json::object{
      {"path", "/sessions$"}, {"method", "POST"}, {"action", "delay"}, {"seconds", 2.0}});
  auto abandon = [](SessionBuilder b) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto winner = co_await (Session::open(std::move(b)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  std::optional<bool> timer_won = await_on(rt_, abandon(builder()));
  ASSERT_TRUE(timer_won.has_value());
  ASSERT_TRUE(*timer_won) << "the delayed create should still be in flight";
  // Give the delayed answer time to arrive at the abandoned client.
  std::this_thread::sleep_for(2500ms);
  json::array all = warehouse_->requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(method_of(all[0]), "POST");
}

TEST_F(SessionTest, LoggingOptionsInstallTheLogSinkAtOpen) {
  ASSERT_FALSE(logging::current_log_sink_state().has_value());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quarn-session-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SessionBuilder b = builder();
  b.logging(LoggingOptions{.level = "vantrel::sql::quarn=debug",
                           .log_file_path = (dir / "").string()});
  std::optional<Session> session = open(std::move(b));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(logging::current_log_sink_state().has_value());
  ASSERT_TRUE(run(std::move(*session).close()));

  std::ifstream in(dir / std::string(logging::kLogFileName));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_THAT(text, HasSubstr("creating session"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(info().token))) << "the token never reaches the log";
}

TEST_F(SessionTest, WithoutLoggingOptionsOpenInstallsNoSink) {
  std::optional<Session> session = open(builder());
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(logging::current_log_sink_state().has_value());
  ASSERT_TRUE(run(std::move(*session).close()));
}

TEST(SessionPlainHttpTest, WarnsOnlyForCleartextToRemoteHosts) {
  struct Row {
    const char* host;
    bool warn;
  };
  const Row rows[] = {
      // The scheme in any case, as libcurl reads it (a caller's token URL is
      // not normalised).
      {"HTTP://example.cloud.test", true},   {"Http://127.0.0.1/token", false},
      {"HTTPS://example.cloud.test", false}, {"http://127.evil.example/token", true},
      {"", false},                           {"ftp://example.cloud.test", false},
      {"example.cloud.test", false},
      {"https://example.cloud.test", false}, {"http://127.0.0.1:8080", false},
      {"http://127.8.9.1", false},           {"http://localhost:80", false},
      {"http://LOCALHOST", false},           {"http://[::1]:9000", false},
      {"http://example.cloud.test", true},   {"http://10.0.0.1", true},
      {"http://127.0.0.1.evil.test", true},  {"http://[::2]", true},
      {"http://u:p@127.0.0.1:80/x?y", false}, {"http://127.0.0.1@evil.test", true},
      {"http://evil.test/127.0.0.1", true},  {"http://[::1", true},
      {"http://127.1", true},                {"http://localhost.evil.test", true},
      {"http://[::ffff:127.0.0.1]", true},   {"http://127.0.0.1:80.evil.test", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(util::plain_http_to_remote_host(row.host), row.warn) << row.host;
  }
}

// At open: one WARN per plain-http target that receives credentials and
// is not loopback, logged before the create request fetches the first token
// (so also when the open then fails, as it does here for every name that
// does not resolve), naming the host only.
TEST_F(SessionTest, PlainHttpCredentialTargetsAreWarnedOnceAtOpen) {
  constexpr std::string_view kSecret = "sentinel-m2m-secret-61c0";
  const std::filesystem::path key_file =
      std::filesystem::temp_directory_path() /
      ("quarn-session-plain-http-" + std::to_string(::getpid()) + ".pem");
  {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    FILE* f = std::fopen(key_file.c_str(), "w");
    const bool written = key != nullptr && f != nullptr &&
                         PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f != nullptr) std::fclose(f);
    EVP_PKEY_free(key);
    ASSERT_TRUE(written) << "cannot write the signing key " << key_file;
  }
  const std::string local = info().url;  // http://127.0.0.1:PORT
  const std::string local_name = "http://localhost:" + local.substr(local.rfind(':') + 1);
  auto m2m = [&](std::string token_url) -> AuthConfig {
    return AuthConfig::OAuthM2M{"client", std::string(kSecret), std::nullopt,
                                std::move(token_url), std::nullopt};
  };
  auto jwt = [&](std::string token_url) -> AuthConfig {
    return AuthConfig::OAuthM2MPrivateKey{"client", key_file.string(), "kid", std::nullopt,
                                          "ES256", std::nullopt, std::move(token_url)};
  };
  struct Row {
    const char* name;
    std::string host;
    AuthConfig auth;
    std::size_t host_warnings;
    std::size_t endpoint_warnings;
    std::string warned_host;
  };
  const std::string remote = "http://token.example.test/token";
  Row rows[] = {
      {"m2m, http remote", local, m2m(remote), 0, 1, "token.example.test"},
      {"m2m, a name that only starts with 127.", local, m2m("http://127.evil.example/token"), 0,
       1, "127.evil.example"},
      {"m2m, user information and query stay out of the log", local,
       m2m("HTTP://user:pw-sentinel@token.example.test:8080/token?key=q-sentinel"), 0, 1,
       "token.example.test"},
      {"m2m, https remote", local, m2m("https://token.example.test/token"), 0, 0, ""},
      {"m2m, http 127.0.0.1", local, m2m(local + "/token"), 0, 0, ""},
      {"m2m, http localhost", local, m2m(local_name + "/token"), 0, 0, ""},
      {"jwt assertion, http remote", local, jwt(remote), 0, 1, "token.example.test"},
      {"jwt assertion, http 127.0.0.1", local, jwt(local + "/token"), 0, 0, ""},
      {"PAT", local, AuthConfig::Pat{info().token, std::nullopt}, 0, 0, ""},
      {"PAT, http remote host", "http://warehouse.example.test",
       AuthConfig::Pat{info().token, std::nullopt}, 1, 0, "warehouse.example.test"},
      {"m2m, http remote host and endpoint: one each", "http://warehouse.example.test",
       m2m(remote), 1, 1, "token.example.test"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::EventCapture capture;
    SessionBuilder b;
    b.http_path(row.host, info().http_path).auth(std::move(row.auth));
    std::optional<Result<Session>> opened = await_on(rt_, Session::open(std::move(b)));
    ASSERT_TRUE(opened.has_value()) << "the open did not end in time";
    if (opened->has_value()) {
      ASSERT_TRUE(run(std::move(**opened).close()));
    }

    std::vector<logging::Event> host_warnings = capture.with_message(kPlainHttpHostWarning);
    std::vector<logging::Event> endpoint_warnings =
        capture.with_message(kPlainHttpTokenEndpointWarning);
    EXPECT_EQ(host_warnings.size(), row.host_warnings);
    ASSERT_EQ(endpoint_warnings.size(), row.endpoint_warnings);
    for (const logging::Event& e : host_warnings) {
      EXPECT_EQ(e.level, logging::Level::Warn);
      EXPECT_EQ(logging::field_value(e, "host"), "warehouse.example.test");
    }
    for (const logging::Event& e : endpoint_warnings) {
      EXPECT_EQ(e.level, logging::Level::Warn);
      EXPECT_EQ(logging::field_value(e, "host"), row.warned_host);
    }
    for (const logging::Event& e : capture.events()) {
      std::string text = e.message;
      for (const logging::Field& f : e.fields) text += " " + f.value;
      for (std::string_view secret : {kSecret, std::string_view("pw-sentinel"),
                                      std::string_view("q-sentinel")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
  std::filesystem::remove(key_file);
}

// --- Operations --------------------------------------------------------------

TEST_F(SessionTest, TransactionsAndAutocommitFollowIgnoreTransactions) {
  struct Row {
    const char* name;
    std::optional<CatalogSchema> catalog_schema;
    std::vector<std::string> sent;
    bool autocommit_after_false;
  };
  const Row rows[] = {
      {"group unset ignores transactions", std::nullopt, {"SELECT 1"}, true},
      {"ignore_transactions true", CatalogSchema{std::nullopt, std::nullopt, true}, {"SELECT 1"},
       true},
      {"ignore_transactions false",
       CatalogSchema{std::nullopt, std::nullopt, false},
       {"SELECT 1", "SET AUTOCOMMIT = FALSE", "COMMIT", "ROLLBACK", "SET AUTOCOMMIT = TRUE",
        "SET AUTOCOMMIT = FALSE"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    warehouse_->clear_requests();
    SessionBuilder b = builder();
    if (row.catalog_schema) b.catalog_schema(*row.catalog_schema);
    std::optional<Session> session = open(std::move(b));
    ASSERT_TRUE(session.has_value());

    ASSERT_TRUE(run(session->test()));
    ASSERT_TRUE(run(session->set_autocommit(false)));
    ASSERT_TRUE(run(session->commit()));
    ASSERT_TRUE(run(session->rollback()));
    ASSERT_TRUE(run(session->set_autocommit(true)));
    EXPECT_TRUE(session->autocommit());
    ASSERT_TRUE(run(session->set_autocommit(false)));
    EXPECT_EQ(session->autocommit(), row.autocommit_after_false);

    EXPECT_EQ(posted_statements(), row.sent);
    for (const json::value& e : warehouse_->requests(std::string(kApi) + "/statements$")) {
      EXPECT_EQ(body_of(e).at("session_id").as_string(), session->session_id());
    }
    // Every executed statement is closed in the background afterwards.
    json::array closed =
        wait_requests("DELETE", std::string(kApi) + "/statements/", row.sent.size());
    EXPECT_EQ(closed.size(), row.sent.size());
    ASSERT_TRUE(run(std::move(*session).close()));
  }
}

TEST_F(SessionTest, RejectedRequestsReturnTheErrorAndKeepTheFlag) {
  SessionBuilder b = builder();
  b.catalog_schema(CatalogSchema{std::nullopt, std::nullopt, false});
  std::optional<Session> session = open(std::move(b));
  ASSERT_TRUE(session.has_value());

  json::object fault{{"path", "/statements$"},      {"method", "POST"},
                     {"action", "error"},           {"status", 403},
                     {"error_code", "PERMISSION_DENIED"}, {"message", "no autocommit for you"},
                     {"times", 2}};
  warehouse_->add_fault(fault);
  Status off = run(session->set_autocommit(false));
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().kind, ErrorKind::PermissionDenied);
  EXPECT_THAT(off.error().message, HasSubstr("no autocommit for you"));
  EXPECT_TRUE(session->autocommit()) << "a failed set_autocommit changes nothing";

  Status tested = run(session->test());
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error().kind, ErrorKind::PermissionDenied);

  // A SQL failure comes back as the statement layer's error, unchanged.
  Status bad_sql = run(session->execute_and_discard("SELEKT 1"));
  ASSERT_FALSE(bad_sql.has_value());
  EXPECT_EQ(bad_sql.error().kind, ErrorKind::SqlError);
  EXPECT_EQ(bad_sql.error().sql_state, "42601");
  ASSERT_TRUE(run(std::move(*session).close()));
}

TEST_F(SessionTest, AttachReadsTheStatusOnce) {
  std::optional<Session> session = open(builder());
  ASSERT_TRUE(session.has_value());
  std::shared_ptr<client::VeskTransport> transport = session->shared()->transport;

  client::ExecuteStatementRequest request;
  request.statement = "/* warehouse:hold=h1 */ SELECT 42 AS x";
  request.session_id = session->session_id();
  std::optional<Result<client::StatementResponse>> submitted =
      await_on(rt_, transport->submit_statement(std::move(request)));
  ASSERT_TRUE(submitted && submitted->has_value());
  const std::string id = (*submitted)->statement_id;
  warehouse_->wait_hold_arrived("h1", 1);

  warehouse_->clear_requests();
  std::optional<Result<std::unique_ptr<statement::ExecutedAsyncStatement>>> running =
      await_on(rt_, session->attach_async_statement(id));
  ASSERT_TRUE(running && running->has_value()) << (running ? running->error().to_string() : "");
  EXPECT_EQ((**running)->statement_id(), id);
  EXPECT_EQ((**running)->last_status().state, client::StatementState::Running);
  EXPECT_TRUE((**running)->attached());
  EXPECT_EQ((**running)->session(), session->shared());
  json::array reads = warehouse_->requests();
  ASSERT_EQ(reads.size(), 1u) << "one status read, no polling";
  EXPECT_EQ(method_of(reads[0]), "GET");
  EXPECT_EQ(reads[0].at("path").as_string(), std::string(kApi) + "/statements/" + id);

  warehouse_->release_hold("h1");
  // A finished statement attaches all the same and reports its final state.
  for (int i = 0; i < 200; ++i) {
    std::optional<Result<std::unique_ptr<statement::ExecutedAsyncStatement>>> again =
        await_on(rt_, session->attach_async_statement(id));
    ASSERT_TRUE(again && again->has_value());
    if ((**again)->last_status().state == client::StatementState::Succeeded) break;
    ASSERT_LT(i, 199) << "statement did not finish";
    std::this_thread::sleep_for(50ms);
  }

  std::optional<Result<std::unique_ptr<statement::ExecutedAsyncStatement>>> unknown =
      await_on(rt_, session->attach_async_statement("no-such-statement"));
  ASSERT_TRUE(unknown && !unknown->has_value());
  EXPECT_EQ(unknown->error().kind, ErrorKind::NotFound);
  EXPECT_EQ(unknown->error().query_id, "no-such-statement");
  ASSERT_TRUE(run(std::move(*session).close()));
}

// A statement made by the session runs under the session's id and keeps the
// session alive on its own; making it sends nothing.
TEST_F(SessionTest, NewStatementRunsUnderTheSessionAndHoldsItsOwnReference) {
  std::optional<Session> session = open(builder());
  ASSERT_TRUE(session.has_value());
  warehouse_->clear_requests();
  statement::Statement stmt = session->new_statement();
  EXPECT_EQ(stmt.session().shared(), session->shared());
  EXPECT_FALSE(stmt.current_statement_id().has_value());
  EXPECT_TRUE(warehouse_->requests().empty());

  // The statement's reference keeps the server session open after the
  // caller's handle is gone.
  const std::string session_id = session->session_id();
  session.reset();
  stmt.spec().set_sql("SELECT 7 AS x");
  std::optional<Result<std::unique_ptr<statement::ExecutedStatement>>> executed =
      await_on(rt_, stmt.execute());
  ASSERT_TRUE(executed.has_value());
  ASSERT_TRUE(executed->has_value()) << executed->error().to_string();
  std::vector<json::value> posts;
  for (const json::value& e : warehouse_->requests(std::string(kApi) + "/statements$")) {
    if (method_of(e) == "POST") posts.push_back(e);
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(body_of(posts[0]).at("session_id").as_string(), session_id);
}

// --- Close and drop ----------------------------------------------------------

TEST_F(SessionTest, CloseDeletesOnceAndDropDeletesAnUnclosedSession) {
  const std::string sessions = std::string(kApi) + "/sessions/";

  // Close through one handle, then through a copy: one DELETE in all, and
  // dropping the closed session sends nothing more.
  std::optional<Session> closed = open(builder());
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(run(closed->test()));
  const std::string closed_id = closed->session_id();
  std::weak_ptr<SessionShared> closed_state = closed->shared();
  std::weak_ptr<client::VeskTransport> closed_transport = closed->shared()->transport;
  Session copy = *closed;
  ASSERT_TRUE(run(std::move(*closed).close()));
  EXPECT_FALSE(copy.is_open());
  ASSERT_TRUE(run(std::move(copy).close()));
  closed.reset();

  // Dropped unclosed: the delete still reaches the server, in the background.
  std::optional<Session> dropped = open(builder());
  ASSERT_TRUE(dropped.has_value());
  const std::string dropped_id = dropped->session_id();
  std::weak_ptr<client::VeskTransport> dropped_transport = dropped->shared()->transport;
  dropped.reset();

  json::array deletes = wait_requests("DELETE", sessions, 2);
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].at("path").as_string(), sessions + closed_id);
  EXPECT_EQ(deletes[0].at("query_params").at("warehouse_id").as_string(), info().warehouse_id);
  EXPECT_EQ(deletes[1].at("path").as_string(), sessions + dropped_id);
  for (const json::value& e : deletes) {
    EXPECT_EQ(header(e, "Authorization"), "Bearer " + info().token);
  }
  // Nothing else arrives afterwards.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wait_requests("DELETE", sessions, 0, 0s).size(), 2u);
  json::value listed = warehouse_->admin("GET", "/__admin/sessions");
  for (const json::value& s : listed.at("sessions").as_array()) {
    EXPECT_FALSE(s.at("open").as_bool()) << json::serialize(s);
  }
  // Nothing keeps itself alive: once the background work (statement close,
  // drop-time delete) is over, the shared state and the transport (with the
  // HTTP client, provider and reader factory it owns) are gone.
  EXPECT_TRUE(closed_state.expired());
  EXPECT_TRUE(wait_expired(closed_transport));
  EXPECT_TRUE(wait_expired(dropped_transport));
}

TEST_F(SessionTest, CloseSucceedsWhenTheDeleteFailsAfterRetries) {
  SessionBuilder b = builder();
  b.http_options(HttpOptions{.retry_min_wait = 10ms, .retry_max_wait = 50ms, .max_retries = 2});
  std::optional<Session> session = open(std::move(b));
  ASSERT_TRUE(session.has_value());
  warehouse_->add_fault(json::object{{"path", "/sessions/"},
                                     {"method", "DELETE"},
                                     {"action", "error"},
                                     {"status", 500},
                                     {"times", -1}});
  logging::EventCapture capture;
  Session other = *session;
  ASSERT_TRUE(run(std::move(*session).close()));
  EXPECT_FALSE(other.is_open()) << "the transport reported success, so the session is closed";
  EXPECT_EQ(capture
                .with_message("delete_session failed after HTTP retries; server-side session "
                              "will be reclaimed by idle timeout")
                .size(),
            1u);
  // Dropping the closed session sends no further delete.
  warehouse_->clear_requests();
  session.reset();
  { Session last = std::move(other); }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(warehouse_->requests("/sessions/").size(), 0u);
}

TEST_F(SessionTest, DropAfterTheRuntimeStoppedSendsNothingAndDoesNotCrash) {
  std::optional<Session> session = open(builder());
  ASSERT_TRUE(session.has_value());
  rt_.stop();
  session.reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(warehouse_->requests(std::string(kApi) + "/sessions/").size(), 0u);
}

// --- Resources ---------------------------------------------------------------

struct ProcessUsage {
  std::size_t threads = 0;
  std::size_t fds = 0;
  std::size_t rss_bytes = 0;
};

ProcessUsage process_usage() {
  ProcessUsage u;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++u.threads;
  }
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++u.fds;
  }
  std::ifstream statm("/proc/self/statm");
  std::size_t size_pages = 0, resident_pages = 0;
  statm >> size_pages >> resident_pages;
  u.rss_bytes = resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return u;
}

// QUARN_SESSION_CYCLES overrides the cycle count (bench/session_cycles.sh
// runs 1000).
TEST_F(SessionTest, OpenCloseCyclesReturnToTheStartingLevel) {
  int cycles = 100;
  if (const char* env = std::getenv("QUARN_SESSION_CYCLES")) cycles = std::atoi(env);
  auto cycle = [&]() -> bool {
    std::optional<Session> session = open(builder());
    if (!session) return false;
    return run(std::move(*session).close()).has_value();
  };
  // Warm-up: one-time allocations (TLS tables, curl globals, pools) settle.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(cycle());
  const ProcessUsage before = process_usage();
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
  const ProcessUsage after = process_usage();

  // Sessions dropped unclosed: their background deletes must free as much.
  warehouse_->clear_requests();
  const int drops = std::max(cycles / 10, 1);
  for (int i = 0; i < drops; ++i) ASSERT_TRUE(open(builder()).has_value()) << "drop " << i;
  EXPECT_EQ(wait_requests("DELETE", std::string(kApi) + "/sessions/", drops).size(),
            static_cast<std::size_t>(drops));
  const ProcessUsage after_drops = process_usage();

  std::printf("session cycles: %d closed, %d dropped; threads %zu -> %zu -> %zu; fds %zu -> %zu -> "
              "%zu; rss %zu KiB -> %zu KiB -> %zu KiB\n",
              cycles, drops, before.threads, after.threads, after_drops.threads, before.fds,
              after.fds, after_drops.fds, before.rss_bytes / 1024, after.rss_bytes / 1024,
              after_drops.rss_bytes / 1024);
  for (const ProcessUsage& u : {after, after_drops}) {
    EXPECT_EQ(u.threads, before.threads);
    EXPECT_LE(u.fds, before.fds + 2) << "file descriptors grow with the cycles";
    EXPECT_LE(u.rss_bytes, before.rss_bytes + 8u * 1024 * 1024) << "memory grows with the cycles";
  }
  json::value listed = warehouse_->admin("GET", "/__admin/sessions");
  for (const json::value& s : listed.at("sessions").as_array()) {
    EXPECT_FALSE(s.at("open").as_bool());
  }
}

}  // namespace
}  // namespace quarn
