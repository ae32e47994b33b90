#include "client/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "client/http_transport.h"
#include "client/request_gate.h"
#include "logging/capture.h"
#include "support/async_run.h"
#include "support/http_test_server.h"

namespace quarn::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Reply;
using testing::run_bounded;
using testing::TestHttpServer;

RetryConfigMap fast_retries(std::uint32_t max_retries = 3, Duration overall = 60s) {
  RetryConfig c;
  c.min_wait = 0s;
  c.max_wait = 0s;
  c.overall_timeout = overall;
  c.max_retries = max_retries;
  RetryConfig skyhaul = c;
  skyhaul.max_retries = 0;
  return {{RetryCategory::Vesk, c},
          {RetryCategory::SkyHaul, skyhaul},
          {RetryCategory::Auth, c},
          {RetryCategory::Telemetry, c}};
}

std::shared_ptr<VantrelHttpClient> make_client(HttpClientConfig config = {},
                                               RetryConfigMap retries = fast_retries()) {
  auto client = VantrelHttpClient::create(std::move(config), std::move(retries));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().to_string());
  return client ? *client : nullptr;
}

Result<HttpResponse> run(VantrelHttpClient& client, HttpRequest request,
                         HttpRequestKind kind = HttpRequestKind::GetStatementStatus,
                         bool authenticated = false) {
  auto out = run_bounded(client.execute(std::move(request), kind, authenticated));
  if (!out) return fail(QuarnError::internal().append_message("test time limit"));
  return std::move(*out);
}

HttpRequest get(std::string url) { return HttpRequest{.method = HttpMethod::Get, .url = std::move(url)}; }

Reply status(unsigned s, std::string body = {}, testing::Headers headers = {}) {
  return Reply{.status = s, .headers = std::move(headers), .body = std::move(body)};
}

class FakeProvider : public client::AuthProvider {
 public:
  std::string debug_string() const override { return "FakeProvider { token: \"<redacted>\" }"; }
  asio::awaitable<Result<std::string>> authorization_header() override {
    int n = ++calls;
    if (fail_on_call == n) co_return fail(QuarnError::unauthenticated().append_message("token gone"));
    co_return "Bearer token-value-" + std::to_string(n);
  }
  asio::awaitable<Result<client::HeaderList>> extra_headers() override {
    co_return client::HeaderList{{"X-Extra", "e1"}, {"Authorization", "second"}};
  }
  int calls = 0;
  int fail_on_call = 0;
};

// Status scripts through the request loop: attempts, final error, events.
TEST(HttpExecute, StatusScripts) {
  struct Row {
    const char* name;
    HttpRequestKind kind;
    std::vector<Reply> replies;
    std::size_t attempts;
    std::optional<ErrorKind> error;  // none: success
    bool retryable = false;
    std::string message = {};
    std::size_t warn_events = 0;
  };
  const Reply busy = status(503, "busy");
  const std::vector<Row> rows = {
      {"four 503s use all attempts", HttpRequestKind::GetStatementStatus, {busy, busy, busy, busy}, 4,
       ErrorKind::Unavailable, true, "HTTP 503: busy", 3},
      {"SkyHaul never retries", HttpRequestKind::SkyHaulDownload, {busy, status(200)}, 1,
       ErrorKind::Unavailable, true, "HTTP 503: busy"},
      {"success on attempt 3", HttpRequestKind::GetStatementStatus,
       {busy, status(500), status(200, "ok")}, 3, std::nullopt, false, "", 2},
      {"500 retried then Internal, not retryable", HttpRequestKind::CloseStatement,
       {status(500, "x"), status(502, "y")}, 4, ErrorKind::Internal, false, "HTTP 502: y", 3},
      {"404 is final", HttpRequestKind::GetStatementStatus, {status(404, "gone")}, 1,
       ErrorKind::NotFound, false, "HTTP 404: gone"},
      {"302 reaches the loop and is final", HttpRequestKind::GetStatementStatus, {status(302, "moved")},
       1, ErrorKind::Internal, false, "HTTP 302: moved"},
      // The server may have taken the statement: repeating it is not safe.
      {"exec 503 without retry-after is final and not retryable", HttpRequestKind::ExecuteStatement,
       {busy, status(200)}, 1, ErrorKind::Unavailable, false, "HTTP 503: busy"},
      {"exec 503 with garbage retry-after is retried", HttpRequestKind::ExecuteStatement,
       {status(503, "", {{"Retry-After", "soon"}}), status(200)}, 2, std::nullopt, false, "", 1},
      {"exec 503 with empty retry-after is retried", HttpRequestKind::ExecuteStatement,
       {status(503, "", {{"retry-after", ""}}), status(200)}, 2, std::nullopt, false, "", 1},
      {"exec 503 with a non-ASCII retry-after counts as none", HttpRequestKind::ExecuteStatement,
       {status(503, "b", {{"retry-after", "\xC3\xA9"}}), status(200)}, 1, ErrorKind::Unavailable,
       false, "HTTP 503: b"},
      {"exec 429 retried", HttpRequestKind::ExecuteStatement, {status(429), status(200)}, 2,
       std::nullopt, false, "", 1},
      {"invalid UTF-8 body is replaced", HttpRequestKind::GetStatementStatus,
       {status(400, "a\xFF" "b")}, 1, ErrorKind::InvalidArgument, false, "HTTP 400: a\uFFFDb"},
  };
  for (const auto& row : rows) {
    TestHttpServer server;
    server.script("/s", row.replies);
    auto client = make_client();
    logging::EventCapture capture;
    auto result = run(*client, get(server.url("/s")), row.kind);
    EXPECT_EQ(server.requests_to("/s").size(), row.attempts) << row.name;
    if (row.error) {
      ASSERT_FALSE(result.has_value()) << row.name;
      EXPECT_EQ(result.error().kind, *row.error) << row.name;
      EXPECT_EQ(result.error().retryable, row.retryable) << row.name;
      EXPECT_EQ(result.error().message, row.message) << row.name;
      EXPECT_TRUE(result.error().http_status.has_value()) << row.name;
    } else {
      ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error().to_string();
      EXPECT_EQ(result->status, 200) << row.name;
    }
    std::size_t warns = 0;
    for (const auto& e : capture.events()) warns += e.level == logging::Level::Warn;
    EXPECT_EQ(warns, row.warn_events) << row.name;
  }
}

TEST(HttpExecute, EventsOfRetriesAndCompletion) {
  TestHttpServer server;
  server.script("/s", {status(503, "busy"), status(503, "busy"), status(503, "busy"), status(503, "busy")});
  auto client = make_client();
  logging::EventCapture capture;
  auto result = run(*client, get(server.url("/s?token=secret")));
  ASSERT_FALSE(result.has_value());
  auto warns = capture.containing("GetStatementStatus: HTTP 503 (attempt ");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].message.substr(0, 55), "GetStatementStatus: HTTP 503 (attempt 1/4), waiting 0.1");
  EXPECT_NE(warns[2].message.find("(attempt 3/4)"), std::string::npos);
  auto sends = capture.containing("GetStatementStatus: GET ");
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[3].message,
            fmt::format("GetStatementStatus: GET {}?<redacted> (attempt 4/4)", server.url("/s")));
  auto final_event = capture.containing("GetStatementStatus: failed after 4 attempts in ");
  ASSERT_EQ(final_event.size(), 1u);
  EXPECT_TRUE(final_event[0].message.ends_with("s — HTTP 503"));
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("secret"), std::string::npos);

  TestHttpServer server2;
  server2.script("/s", {status(500), status(500), status(200)});
  capture.clear();
  ASSERT_TRUE(run(*client, get(server2.url("/s"))).has_value());
  auto done = capture.containing("completed after");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].message.starts_with("GetStatementStatus: completed after 3 attempts in "));
  EXPECT_TRUE(done[0].message.ends_with("s — success"));
  capture.clear();
  ASSERT_TRUE(run(*client, get(server2.url("/s"))).has_value());
  EXPECT_TRUE(capture.containing("completed after").empty());
}

TEST(HttpExecute, RetryBudget) {
  TestHttpServer server;
  server.script("/s", {status(503, "busy")});
  // Budget 0: the first attempt is made; the first retry is refused because
  // every wait is at least 50 ms.
  auto client = make_client({}, fast_retries(3, 0s));
  logging::EventCapture capture;
  auto result = run(*client, get(server.url("/s")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(server.requests_to("/s").size(), 1u);
  EXPECT_EQ(result.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(result.error().message, "HTTP 503 — retry timeout exceeded after 1 attempts (0.0s): busy");
  EXPECT_EQ(capture.containing("failed after 1 attempts in 0.0s — retry timeout exceeded").size(), 1u);

  // A transport failure with budget 0: the time-out form of the network error.
  auto refused = run(*client, get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::NetworkError);
  EXPECT_TRUE(refused.error().retryable);
  EXPECT_TRUE(refused.error().message.starts_with(
      "HTTP request failed — retry timeout exceeded after 1 attempts (0.0s): error sending request "
      "for url (http://127.0.0.1:1/x)"))
      << refused.error().message;
}

TEST(HttpExecute, TransportFailures) {
  TestHttpServer server;
  server.script("/reset-then-ok", {Reply{.action = Reply::Action::Reset}, status(200, "ok")});
  server.script("/reset", {Reply{.action = Reply::Action::Reset}});
  server.script("/503-then-cut", {status(503, "busy"), Reply{.status = 200, .body = "abc", .action = Reply::Action::CutBody}});
  server.script("/cut-502", {Reply{.status = 502, .body = "partial", .action = Reply::Action::CutBody}});
  server.script("/slow", {Reply{.status = 200, .delay = 3s}});
  HttpClientConfig cfg;
  cfg.read_timeout = 300ms;
  auto client = make_client(cfg, fast_retries(1));

  // A reset before any answer is a failed send: retried for general kinds.
  auto ok = run(*client, get(server.url("/reset-then-ok")));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->body, "ok");
  // ... but never for ExecuteStatement, which the server may have run. (A
  // fresh client: on a reused connection curl itself retries once when the
  // server drops it before any byte of an answer, taking it for stale.)
  auto exec = run(*make_client(cfg, fast_retries(1)), get(server.url("/reset")),
                  HttpRequestKind::ExecuteStatement);
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(server.requests_to("/reset").size(), 1u);
  EXPECT_EQ(exec.error().kind, ErrorKind::NetworkError);
  EXPECT_TRUE(exec.error().message.starts_with("HTTP request failed after 1 attempts: error sending request"));

  // A retried 503 then a failure that is not retried: the reason is the
  // retried failure; the final event shows the new error.
  logging::EventCapture capture;
  auto cut = run(*client, get(server.url("/503-then-cut")));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "HTTP request failed after 2 attempts: HTTP 503");
  EXPECT_TRUE(cut.error().retryable);
  EXPECT_FALSE(cut.error().http_status.has_value());
  auto final_event = capture.containing("failed after 2 attempts in ");
  ASSERT_EQ(final_event.size(), 1u);
  EXPECT_NE(final_event[0].message.find("error reading response body"), std::string::npos);

  // A failed response whose body breaks off: the body text is empty.
  auto bad = run(*client, get(server.url("/cut-502")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::Internal);
  EXPECT_EQ(bad.error().message, "HTTP 502: ");
  EXPECT_EQ(bad.error().http_status, 502);

  // The total time-out of one attempt: retried for general kinds only.
  auto slow = run(*client, get(server.url("/slow")));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(server.requests_to("/slow").size(), 2u);
  EXPECT_TRUE(slow.error().message.starts_with("HTTP request failed after 2 attempts: "));
  auto slow_exec = run(*client, get(server.url("/slow")), HttpRequestKind::ExecuteStatement);
  ASSERT_FALSE(slow_exec.has_value());
  EXPECT_EQ(server.requests_to("/slow").size(), 3u);

  // Refused connections are connect failures: retried even for ExecuteStatement.
  capture.clear();
  auto refused = run(*client, get("http://127.0.0.1:1/x"), HttpRequestKind::ExecuteStatement);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(capture.containing("ExecuteStatement: error (attempt 1/2): ").size(), 1u);
  EXPECT_TRUE(refused.error().message.starts_with(
      "HTTP request failed after 2 attempts: error sending request for url (http://127.0.0.1:1/x)"));
}

TEST(HttpExecute, ManagedAndCustomHeaders) {
  TestHttpServer server;
  server.script("/h", {status(503, "busy"), status(200)});
  HttpClientConfig cfg;
  cfg.org_id = "org-7";
  cfg.custom_headers = {{"AUTHORIZATION", "evil"},
                        {"X-Vantrel-Org-Id", "other"},
                        {"Authorization-Extra", "kept"},
                        {"X-Dup", "1"},
                        {"X-Dup", "2"}};
  auto client = make_client(cfg);
  auto provider = std::make_shared<FakeProvider>();
  client->set_auth_provider(provider);
  logging::EventCapture capture;
  HttpRequest req = get(server.url("/h"));
  req.method = HttpMethod::Post;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto result = run(*client, req, HttpRequestKind::GetStatementStatus, true);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  auto sent = server.requests_to("/h");
  ASSERT_EQ(sent.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& r = sent[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"a":1})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // A renewed header each attempt, then the provider's extras unchecked.
    EXPECT_EQ(r.header_values("Authorization"),
              (std::vector<std::string>{"Bearer token-value-" + std::to_string(i + 1), "second"}));
    EXPECT_EQ(r.header("X-Extra"), "e1");
    EXPECT_EQ(r.header_values("x-vantrel-org-id"), std::vector<std::string>{"org-7"});
    EXPECT_EQ(r.header("Authorization-Extra"), "kept");
    EXPECT_EQ(r.header_values("X-Dup"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r.header("User-Agent"), "QuarnSQL/1.0.0");
    EXPECT_NE(r.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  }
  auto warns = capture.with_message(
      "ignoring caller-supplied custom header; this name is managed by the quarn and cannot be "
      "overridden");
  ASSERT_EQ(warns.size(), 4u);  // two names, two attempts
  EXPECT_EQ(logging::field_value(warns[0], "header"), "AUTHORIZATION");
  EXPECT_EQ(logging::field_value(warns[1], "header"), "X-Vantrel-Org-Id");

  // Unauthenticated: the org header but no Authorization.
  TestHttpServer plain;
  plain.script("/p", {status(200)});
  ASSERT_TRUE(run(*client, get(plain.url("/p"))).has_value());
  auto r = plain.requests_to("/p").at(0);
  EXPECT_FALSE(r.header("Authorization").has_value());
  EXPECT_EQ(r.header("x-vantrel-org-id"), "org-7");

  // A configured x-vantrel-org-id is dropped even without an org id.
  HttpClientConfig no_org;
  no_org.custom_headers = {{"x-vantrel-org-id", "sneaky"}};
  auto client2 = make_client(no_org);
  ASSERT_TRUE(run(*client2, get(plain.url("/p"))).has_value());
  EXPECT_FALSE(plain.requests_to("/p").at(1).header("x-vantrel-org-id").has_value());
}

TEST(HttpExecute, ProviderFailuresAndMissingProvider) {
  TestHttpServer server;
  server.script("/a", {status(503, "busy"), status(200)});
  auto client = make_client();
  auto missing = run(*client, get(server.url("/a")), HttpRequestKind::CreateSession, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(missing.error().message, "Auth provider not set. Call set_auth_provider() first.");
  EXPECT_TRUE(server.requests().empty());
  auto extra = run_bounded(client->extra_headers());
  ASSERT_TRUE(extra && !extra->has_value());
  EXPECT_EQ(extra->error().message, "Auth provider not set. Call set_auth_provider() first.");

  auto provider = std::make_shared<FakeProvider>();
  provider->fail_on_call = 2;
  client->set_auth_provider(provider);
  logging::EventCapture capture;
  auto result = run(*client, get(server.url("/a")), HttpRequestKind::CreateSession, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Unauthenticated);
  EXPECT_EQ(result.error().message, "token gone");
  EXPECT_EQ(server.requests_to("/a").size(), 1u);
  EXPECT_TRUE(capture.containing("failed after").empty());

  EXPECT_THROW(client->set_auth_provider(std::make_shared<FakeProvider>()), std::logic_error);
  EXPECT_NE(client->debug_string().find("auth_provider: Some(quarn::client::(anonymous namespace)::FakeProvider)"),
            std::string::npos)
      << client->debug_string();
}

// A server can echo the request: the failure's texts show the configured
// secrets and the credential the provider handed out as "<redacted>".
TEST(HttpExecute, SecretsEchoedInAnErrorBodyAreMasked) {
  TestHttpServer server;
  server.handle("/echo", [](const testing::RecordedRequest& r, int) {
    const std::string auth = r.header("Authorization").value_or("");
    return status(400, R"({"error_code":")" + auth + R"(","message":"got )" + auth +
                           R"( and pass-phrase-1"})");
  });
  server.handle("/raw", [](const testing::RecordedRequest& r, int) {
    return status(502, "<html>" + r.header("Authorization").value_or("") + "</html>");
  });
  HttpClientConfig cfg;
  cfg.secrets = {"pass-phrase-1"};
  auto client = make_client(cfg, fast_retries(0));
  client->set_auth_provider(std::make_shared<FakeProvider>());
  logging::EventCapture capture;

  auto echoed = run(*client, get(server.url("/echo")), HttpRequestKind::CreateSession, true);
  ASSERT_FALSE(echoed.has_value());
  EXPECT_EQ(echoed.error().message, "HTTP 400: got Bearer <redacted> and <redacted>");
  EXPECT_EQ(echoed.error().error_code, "Bearer <redacted>");

  auto raw = run(*client, get(server.url("/raw")), HttpRequestKind::CreateSession, true);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message, "HTTP 502: <html>Bearer <redacted></html>");
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find("token-value-"), std::string::npos) << event.message;
  }

  // The last two credentials sent are remembered for texts built later
  // (a token refresh leaves answers to the one before in flight).
  ASSERT_FALSE(run(*client, get(server.url("/raw")), HttpRequestKind::CreateSession, true));
  EXPECT_EQ(client->mask_secrets("token-value-1 token-value-2 token-value-3 pass-phrase-1"),
            "token-value-1 <redacted> <redacted> <redacted>");
  QuarnError chained = QuarnError::internal().append_message("outer token-value-3").with_cause(
      QuarnError::internal().append_message("inner token-value-3"));
  QuarnError masked = client->mask_secrets(chained);
  EXPECT_EQ(masked.message, "outer <redacted>");
  ASSERT_TRUE(masked.cause);
  EXPECT_EQ(masked.cause->message, "inner <redacted>");
  EXPECT_EQ(chained.cause->message, "inner token-value-3") << "the shared cause is not changed";
}

TEST(HttpExecute, HeaderValuesWithLineBreaksNeverReachTheWire) {
  TestHttpServer server;
  server.script("/i", {status(200)});
  struct Row {
    const char* name;
    HttpClientConfig config;
    HttpHeaders request_headers;
    std::string expected;
  };
  HttpClientConfig bad_org;
  bad_org.org_id = "o\r\nX-Injected: 1";
  const Row rows[] = {
      {"org id", bad_org, {},
       "Failed to build request: invalid HTTP header value for \"x-vantrel-org-id\": failed to parse "
       "header value"},
      {"request header value", {}, {{"X-A", "v\nX-Injected: 1"}},
       "Failed to build request: invalid HTTP header value for \"X-A\": failed to parse header value"},
      {"request header NUL", {}, {{"X-A", std::string("v\0w", 3)}},
       "Failed to build request: invalid HTTP header value for \"X-A\": failed to parse header value"},
      {"request header name", {}, {{"X A", "v"}},
       "Failed to build request: invalid HTTP header name \"X A\""},
  };
  for (const auto& row : rows) {
    auto client = make_client(row.config);
    HttpRequest req = get(server.url("/i"));
    req.headers = row.request_headers;
    auto result = run(*client, req);
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidArgument) << row.name;
    EXPECT_FALSE(result.error().retryable) << row.name;
    EXPECT_EQ(result.error().message, row.expected) << row.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpUrlCheck, PlainFormIsAlwaysAnAbsoluteHttpUri) {
  // The fast form may only accept what the full parser accepts as an
  // absolute http(s) URI; a false sends the URL to that parser.
  auto parser_accepts = [](std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    return parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                      parsed->scheme_id() == boost::urls::scheme::https);
  };
  struct Row {
    const char* name;
    std::string url;
    bool plain;
  };
  const Row rows[] = {
      {"host only", "http://h", true},
      {"status poll", "https://w.example.com:443/api/2.0/sql/statements/01ee-ab?x=1&y=%2F", true},
      {"upper-case scheme", "HTTPS://H/p", true},
      {"IPv4 and port", "http://127.0.0.1:65535/a/b/", true},
      {"sub-delims and pchar", "http://a-b_c~d!$&'()*+,;=/:@x?/?:@", true},
      {"empty query", "http://h/?", true},
      {"port too large", "http://h:65536/", false},
      {"six-digit port", "http://h:000080/", false},
      {"empty port", "http://h:/", false},
      {"empty host", "http:///p", false},
      {"user info", "http://u:p@h/", false},
      {"IPv6 literal", "http://[::1]:8/", false},
      {"escaped host", "http://h%41/", false},
      {"fragment", "http://h/p#f", false},
      {"space", "http://h/a b", false},
      {"short escape", "http://h/%4", false},
      {"bad escape", "http://h/%4g", false},
      {"escape at the end of the query", "http://h/?a=%", false},
      {"bracket in the path", "http://h/[", false},
      {"non-ASCII", "http://h/\xc3\xa9", false},
      {"no slashes", "http:h", false},
      {"other scheme", "ftp://h/", false},
      {"scheme prefix", "httpx://h/", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_plain_http_url(row.url), row.plain) << row.name;
    if (row.plain) {
      EXPECT_TRUE(parser_accepts(row.url)) << row.name;
    }
  }

  // Mutations of a real URL: every one the fast form takes must parse.
  const std::string base = "https://h-1.example.com:8443/api/2.0/x%2Fy?a=1&b=%41";
  const std::string alphabet = "/?#:@%[]. -_~!$&'()*+,;=aZ09\x7f\x80";
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int n = 0; n < 20000; ++n) {
    std::string url = base;
    for (int k = 1 + static_cast<int>(next() % 3); k > 0; --k) {
      const std::size_t at = next() % url.size();
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0: url[at] = c; break;
        case 1: url.insert(url.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: url.erase(at, 1); break;
      }
    }
    if (is_plain_http_url(url)) {
      ASSERT_TRUE(parser_accepts(url)) << url;
    }
  }
}

TEST(HttpUrlCheck, RefusedUrlsNeverReachTheWire) {
  TestHttpServer server;
  server.script("/ok", {status(200)});
  auto client = make_client();
  const std::string origin = server.url("");
  struct Row {
    const char* name;
    std::string url;
  };
  const Row rows[] = {
      {"fragment", origin + "/ok#f"},
      {"space", origin + "/o k"},
      {"other scheme", "ftp://127.0.0.1/ok"},
      {"relative", "/ok"},
      {"bad escape", origin + "/%zz"},
  };
  for (const auto& row : rows) {
    auto result = run(*client, get(row.url));
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidArgument) << row.name;
    EXPECT_TRUE(result.error().message.starts_with("Failed to build request: invalid URL "))
        << row.name << ": " << result.error().message;
  }
  EXPECT_TRUE(server.requests().empty());
  // A form the fast check leaves to the full parser still goes out.
  std::string with_user = origin + "/ok";
  with_user.insert(with_user.find("//") + 2, "user@");
  EXPECT_TRUE(run(*client, get(with_user)).has_value()) << with_user;
}

TEST(HttpConstruction, UserAgentOverride) {
  TestHttpServer server;
  server.script("/u", {status(200)});
  struct Row {
    const char* name;
    HttpHeaders custom;
    std::string expected_ua;
    std::optional<std::size_t> warn_len;
  };
  const std::string long_ua(1500, 'a');
  const std::string multibyte = std::string(1023, 'b') + "é";  // the limit falls inside é
  const Row rows[] = {
      {"last entry wins, trimmed", {{"user-agent", "a"}, {"USER-AGENT", "  b  "}}, "b", {}},
      {"white space only keeps the default", {{"User-Agent", " \t "}}, "QuarnSQL/1.0.0", {}},
      {"1500 bytes cut to 1024", {{"User-Agent", long_ua}}, std::string(1024, 'a'), 1500},
      {"cut before a split character", {{"User-Agent", multibyte}}, std::string(1023, 'b'), 1025},
  };
  for (const auto& row : rows) {
    HttpClientConfig cfg;
    cfg.custom_headers = row.custom;
    logging::EventCapture capture;
    auto client = make_client(cfg);
    ASSERT_TRUE(client) << row.name;
    EXPECT_TRUE(client->config().custom_headers.empty()) << row.name;
    EXPECT_EQ(client->config().user_agent, row.expected_ua) << row.name;
    auto warns = capture.with_message("caller User-Agent exceeds 1024 bytes; truncating");
    ASSERT_EQ(warns.size(), row.warn_len ? 1u : 0u) << row.name;
    if (row.warn_len) {
      EXPECT_EQ(logging::field_value(warns[0], "len"), std::to_string(*row.warn_len));
    }
    ASSERT_TRUE(run(*client, get(server.url("/u"))).has_value());
    EXPECT_EQ(server.requests().back().header("User-Agent"), row.expected_ua) << row.name;
  }
}

TEST(HttpConstruction, Errors) {
  struct Row {
    const char* name;
    HttpHeaders custom;
    std::string message;
  };
  const Row rows[] = {
      {"space in name", {{"X Bad", "v"}}, "invalid custom HTTP header name \"X Bad\": invalid HTTP header name"},
      {"empty name", {{"", "v"}}, "invalid custom HTTP header name \"\": invalid HTTP header name"},
      {"line feed in value", {{"X-A", "a\nb"}},
       "invalid custom HTTP header value for \"X-A\": failed to parse header value"},
      {"control character inside the user agent", {{"User-Agent", "a\x01z"}},
       "Failed to create HTTP client: invalid User-Agent: failed to parse header value"},
  };
  for (const auto& row : rows) {
    HttpClientConfig cfg;
    cfg.custom_headers = row.custom;
    auto client = VantrelHttpClient::create(cfg, fast_retries());
    ASSERT_FALSE(client.has_value()) << row.name;
    EXPECT_EQ(client.error().kind, ErrorKind::InvalidArgument) << row.name;
    EXPECT_EQ(client.error().message, row.message) << row.name;
  }
  HttpClientConfig ok;
  ok.custom_headers = {{"X-Tab", "a\tb"}, {"X-Utf8", "héllo"}};
  logging::EventCapture capture;
  EXPECT_TRUE(VantrelHttpClient::create(ok, fast_retries()).has_value());
  auto init = capture.with_message("VantrelHttpClient initialised");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_TRUE(logging::field_value(init[0], "tls_backend").value_or("").starts_with("OpenSSL"));
}

TEST(HttpConstruction, DiagnosticFormsHideSecrets) {
  HttpClientConfig cfg;
  cfg.proxy.url = "http://user:hunter2@proxy.local:3128";
  cfg.proxy.password = "pw-secret";
  cfg.tls.client_key_pem = "";
  cfg.tls.trusted_certificate_pem = "";
  cfg.tls.allow_self_signed = false;
  cfg.custom_headers = {{"X-Token", "tok-secret"}};
  cfg.read_timeout = 1500ms;
  const std::string form = cfg.debug_string();
  EXPECT_EQ(form,
            "HttpClientConfig { connect_timeout: 30s, read_timeout: 1.5s, max_connections_per_host: "
            "100, user_agent: \"QuarnSQL/1.0.0\", proxy: ProxyConfig { url: "
            "Some(\"http://user:<redacted>@proxy.local:3128\"), username: None, password: "
            "Some(\"<redacted>\"), bypass_hosts: None }, tls: TlsConfig { enabled: None, "
            "allow_self_signed: Some(false), allow_hostname_mismatch: None, "
            "trusted_certificate_path: None, trusted_certificate_pem: Some(\"<0 bytes>\"), "
            "client_cert_pem: None, client_key_pem: Some(\"<redacted>\") }, org_id: None, "
            "custom_headers: [(\"X-Token\", \"<redacted>\")] }");
  EXPECT_EQ(redact_proxy_url("http://u@h:1"), "http://u@h:1");
  EXPECT_EQ(redact_proxy_url("https://u:p@h/path?q"), "https://u:<redacted>@h/path?q");
}

TEST(HttpTransportBehaviour, GzipRedirectsAndBodyLimit) {
  TestHttpServer server;
  server.script("/gz", {Reply{.status = 200, .body = std::string(100000, 'z'), .gzip = true}});
  server.handle("/r", [&](const testing::RecordedRequest& req, int) {
    const std::string target = req.target;
    int n = std::stoi(target.substr(target.find('=') + 1));
    if (n == 0) return status(200, "landed");
    return status(302, "", {{"Location", fmt::format("/r?n={}", n - 1)}});
  });
  server.script("/big", {status(500, std::string(3 * 1024 * 1024, 'e'))});
  auto client = make_client();

  auto gz = run(*client, get(server.url("/gz")));
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(gz->body, std::string(100000, 'z'));

  auto ten = run(*client, get(server.url("/r?n=10")));
  ASSERT_TRUE(ten.has_value()) << ten.error().to_string();
  EXPECT_EQ(ten->body, "landed");
  auto eleven = run(*client, get(server.url("/r?n=11")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, ErrorKind::NetworkError);
  EXPECT_TRUE(eleven.error().message.starts_with("HTTP request failed after 1 attempts:"))
      << eleven.error().message;

  // The transport that follows no redirect hands the 302 back.
  auto no_redirect = build_http_transport(HttpClientConfig{}, RedirectPolicy::None);
  ASSERT_TRUE(no_redirect.has_value());
  auto out = run_bounded((*no_redirect)->send(get(server.url("/r?n=1"))));
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((*out)->status, 302);
  EXPECT_EQ((*out)->header("location"), "/r?n=0");

  // A failed response's body is read up to 1 MiB; the message is cut.
  auto big_raw = run_bounded(client->transport()->send(get(server.url("/big"))));
  ASSERT_TRUE(big_raw && big_raw->has_value());
  EXPECT_EQ((*big_raw)->body.size(), kMaxErrorBodyBytes);
  auto big = run(*client, get(server.url("/big")), HttpRequestKind::SkyHaulDownload);
  ASSERT_FALSE(big.has_value());
  EXPECT_LT(big.error().message.size(), 4200u);
  EXPECT_NE(big.error().message.find("[truncated "), std::string::npos);
}

// A context runs out of work once its last transfer is done: nothing of the
// transport (a socket kept for the connection, curl's timer) keeps run()
// going. Each case runs its requests on a fresh context, which then runs
// with no bound.
TEST(HttpTransportBehaviour, ContextRunsOutOfWorkAfterTheLastTransfer) {
  TestHttpServer server;
  server.script("/small", {status(200, "x")});
  server.script("/large", {status(200, std::string(64 * 1024 * 1024, 'y'))});
  auto client = make_client();
  struct Case {
    const char* name;
    const char* path;
    int requests;
  };
  const Case cases[] = {{"one small", "/small", 1},
                        {"three small in a row", "/small", 3},
                        {"one large", "/large", 1},
                        {"two large in a row", "/large", 2}};
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the second round reuses the connection
      asio::io_context ioc;
      int ok = 0;
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < c.requests; ++i) {
              auto r = co_await client->execute(get(server.url(c.path)),
                                                HttpRequestKind::SkyHaulDownload, false);
              if (r) ++ok;
            }
          },
          asio::detached);
      const auto start = std::chrono::steady_clock::now();
      ioc.run_for(20s);
      EXPECT_EQ(ok, c.requests) << c.name << ", round " << round;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name << ", round " << round;
    }
  }
}

TEST(HttpTransportBehaviour, ConnectionReuse) {
  TestHttpServer server;
  server.script("/c", {status(200, "x")});
  auto client = make_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(*client, get(server.url("/c"))).has_value());
  EXPECT_EQ(server.connections(), 1);

  HttpClientConfig no_idle;
  no_idle.max_connections_per_host = 0;
  TestHttpServer server2;
  server2.script("/c", {status(200, "x")});
  auto client2 = make_client(no_idle);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(*client2, get(server2.url("/c"))).has_value());
  EXPECT_EQ(server2.connections(), 3);
}

// The connections that overlapping requests opened stay pooled (up to the
// client's limit) when the requests end, so the next burst reuses all of
// them, however few requests were left running when each one ended: the
// bursts' callers stop one after another.
TEST(HttpTransportBehaviour, ABurstOfRequestsLeavesItsConnectionsPooled) {
  TestHttpServer server;
  server.script("/c", {status(200, "x")});
  auto client = make_client();
  constexpr int kConcurrent = 16;
  for (int burst = 0; burst < 3; ++burst) {
    asio::io_context ioc;
    int ok = 0;
    int expected = 0;
    for (int c = 0; c < kConcurrent; ++c) {
      const int requests = 2 * (c + 1);
      expected += requests;
      asio::co_spawn(
          ioc,
          [&, requests]() -> asio::awaitable<void> {
            for (int i = 0; i < requests; ++i) {
              auto r = co_await client->execute(get(server.url("/c")), HttpRequestKind::GetStatementStatus,
                                                false);
              if (r && r->body == "x") ++ok;
            }
          },
          asio::detached);
    }
    ioc.run_for(60s);
    EXPECT_EQ(ok, expected) << "burst " << burst;
  }
  EXPECT_LE(server.connections(), kConcurrent);
}

// A pooled connection that the server closes while it is idle is dropped
// once the closing is reported: while another transfer waits, the transport
// does not keep waking for it, and the next request to that server opens a
// new connection.
TEST(HttpTransportBehaviour, AnIdleConnectionClosedByTheServerIsDropped) {
  TestHttpServer closing;
  closing.script("/a", {Reply{.body = "x", .close_when_idle = 100ms}});
  TestHttpServer slow;
  slow.script("/slow", {Reply{.body = "y", .delay = 1500ms}});
  auto client = make_client();
  asio::io_context ioc;
  std::vector<std::string> bodies;
  double waiting_cpu = -1;
  auto thread_cpu = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto first = co_await client->execute(get(closing.url("/a")), HttpRequestKind::GetStatementStatus, false);
        bodies.push_back(first ? first->body : first.error().to_string());
        // The server closes the idle connection while this one waits.
        const double before = thread_cpu();
        auto waited = co_await client->execute(get(slow.url("/slow")), HttpRequestKind::GetStatementStatus, false);
        waiting_cpu = thread_cpu() - before;
        bodies.push_back(waited ? waited->body : waited.error().to_string());
        auto again = co_await client->execute(get(closing.url("/a")), HttpRequestKind::GetStatementStatus, false);
        bodies.push_back(again ? again->body : again.error().to_string());
      },
      asio::detached);
  ioc.run_for(30s);
  EXPECT_EQ(bodies, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(closing.connections(), 2);
  // Waking for the closed socket over and over would spend the whole wait.
  EXPECT_GE(waiting_cpu, 0);
  EXPECT_LT(waiting_cpu, 0.5);
}

// Cancellation through the awaiting coroutine's slot, for every type,
// while the transfer waits on a silent server and during a backoff sleep.
TEST(HttpCancellation, EveryTypeAbortsPromptly) {
  using asio::cancellation_type;
  TestHttpServer server;
  server.script("/silent", {Reply{.action = Reply::Action::Silent}});
  server.script("/busy", {status(503, "", {{"Retry-After", "30"}})});
  RetryConfigMap retries = fast_retries(3);
  for (auto& [cat, c] : retries) c.max_wait = 60s;  // retry-after 30 s is honoured
  auto client = make_client({}, retries);
  const cancellation_type types[] = {cancellation_type::terminal, cancellation_type::partial,
                                     cancellation_type::total};
  for (const char* path : {"/silent", "/busy"}) {
    for (auto type : types) {
      asio::io_context ioc;
      asio::cancellation_signal signal;
      std::optional<Result<HttpResponse>> out;
      asio::co_spawn(ioc, client->execute(get(server.url(path)), HttpRequestKind::GetStatementStatus, false),
                     asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Result<HttpResponse> r) {
                       if (e) {
                         try { std::rethrow_exception(e); } catch (const std::exception& x) {
                           ADD_FAILURE() << "exception: " << x.what();
                         }
                         return;
                       }
                       out.emplace(std::move(r));
                     }));
      asio::steady_timer timer(ioc, 200ms);
      timer.async_wait([&](auto) { signal.emit(type); });
      const auto start = std::chrono::steady_clock::now();
      ioc.run_for(10s);
      ASSERT_TRUE(out.has_value()) << path << " type " << static_cast<int>(type);
      ASSERT_FALSE(out->has_value());
      EXPECT_EQ(out->error().kind, ErrorKind::Cancelled);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
  }
  // The client still works afterwards.
  server.script("/ok", {status(200)});
  EXPECT_TRUE(run(*client, get(server.url("/ok"))).has_value());
}

TEST(HttpCancellation, RaceWithTimerAndAbandonedContext) {
  using namespace asio::experimental::awaitable_operators;
  TestHttpServer server;
  server.script("/silent", {Reply{.action = Reply::Action::Silent}});
  server.script("/ok", {status(200, "fine")});
  auto client = make_client();
  auto raced = run_bounded([&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto r = co_await (client->execute(get(server.url("/silent")), HttpRequestKind::GetStatementStatus, false) ||
                       t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  ASSERT_TRUE(raced.has_value());
  EXPECT_EQ(*raced, 1);

  // A context destroyed while its request waits: the transfer is dropped and
  // never completes into freed memory.
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, client->execute(get(server.url("/silent")), HttpRequestKind::GetStatementStatus, false),
                   asio::detached);
    ioc.run_for(200ms);
  }
  // The caller drops its client while a transfer is in flight; the context
  // then goes too.
  {
    auto doomed = make_client();
    asio::io_context ioc;
    asio::co_spawn(ioc, doomed->execute(get(server.url("/silent")), HttpRequestKind::GetStatementStatus, false),
                   asio::detached);
    ioc.run_for(100ms);  // the call holds the client from its first step on
    doomed.reset();
    ioc.run_for(100ms);
  }
  auto ok = run(*client, get(server.url("/ok")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "fine");
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(HttpLifecycle, ClientsDoNotLeakThreads) {
  TestHttpServer server;
  server.script("/t", {status(200)});
  { auto warm = make_client(); ASSERT_TRUE(run(*warm, get(server.url("/t"))).has_value()); }
  const int before = thread_count();
  for (int i = 0; i < 1000; ++i) {
    auto client = VantrelHttpClient::create({}, fast_retries());
    ASSERT_TRUE(client.has_value());
  }
  for (int i = 0; i < 20; ++i) {
    auto client = make_client();
    ASSERT_TRUE(run(*client, get(server.url("/t"))).has_value());
  }
  EXPECT_LE(thread_count(), before);
}

// --- The request gate ----------------------------------------------------------

// close() returns only once a request that passed the gate is written (the
// curl call that admitted it, and so its send scope, has ended on its
// thread); every later request is refused. Inside the admitting call it does
// not wait. A request looked at outside any send scope is refused, so that a
// curl call made without one never leaves a close waiting.
TEST(HttpRequestGate, CloseWaitsForTheRequestBeingWrittenThenRefusesEveryOther) {
  RequestGate gate;
  std::promise<void> admitted;
  std::promise<void> written;
  std::thread curl_call([&] {
    RequestGate::SendScope sends;
    EXPECT_TRUE(gate.admit());
    admitted.set_value();
    written.get_future().wait();
  });
  admitted.get_future().wait();
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    gate.close();
    returned.store(true);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load()) << "close returned while an admitted request was still being written";
  EXPECT_TRUE(gate.closed());
  written.set_value();
  closer.join();
  curl_call.join();
  EXPECT_TRUE(returned.load());
  {
    RequestGate::SendScope sends;
    EXPECT_FALSE(gate.admit());
  }

  RequestGate inside;
  {
    RequestGate::SendScope outer;
    RequestGate::SendScope sends;
    ASSERT_TRUE(inside.admit());
    {
      // A scope nested in the admitting one does not hide the admission.
      RequestGate::SendScope nested;
      inside.close();  // on the admitting thread, before its curl call returned
    }
    EXPECT_FALSE(inside.admit());
  }
  EXPECT_FALSE(RequestGate::SendScope::active());

  RequestGate unscoped;
  EXPECT_FALSE(unscoped.admit());
  unscoped.close();  // nothing was admitted: returns at once
  EXPECT_TRUE(unscoped.closed());
}

// A closed gate ends the call before an attempt or a pause: no request, no
// retry, and nothing logged above debug.
TEST(HttpRequestGate, AClosedGateStopsAttemptsAndRetries) {
  TestHttpServer server;
  server.script("/s", {status(503, "busy"), status(200, "late")});
  RetryConfigMap retries = fast_retries(3);
  retries[RetryCategory::Vesk].min_wait = 400ms;
  retries[RetryCategory::Vesk].max_wait = 400ms;
  auto client = make_client({}, retries);
  logging::EventCapture capture;

  auto closed = std::make_shared<RequestGate>();
  closed->close();
  HttpRequest request = get(server.url("/s"));
  request.gate = closed;
  auto refused = run(*client, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(server.requests().empty());

  // Closed while the call pauses after a 503: the retry never goes out.
  auto gate = std::make_shared<RequestGate>();
  request.gate = gate;
  std::optional<Result<HttpResponse>> out;
  std::thread caller([&] { out.emplace(run(*client, request)); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::size_t events_before = capture.events().size();
  gate->close();
  caller.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind, ErrorKind::Cancelled);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(server.requests().size(), 1u) << "a retry went out after the gate closed";
  const auto events = capture.events();
  for (std::size_t i = events_before; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, logging::Level::Debug) << events[i].message;
  }
}

// The last look is right before curl writes the request: a transfer that is
// still connecting when its gate closes never writes it. The connection is
// held up by a listener whose accept queue is full, so that its SYN is
// dropped and sent again a second later.
TEST(HttpRequestGate, ARequestStillConnectingWhenItsGateClosesIsNeverWritten) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fills the accept queue (one connection for a backlog of 0).
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto transport = build_http_transport({}, RedirectPolicy::Follow10);
  ASSERT_TRUE(transport.has_value());
  auto gate = std::make_shared<RequestGate>();
  HttpRequest request{.url = fmt::format("http://127.0.0.1:{}/r", ntohs(addr.sin_port))};
  request.gate = gate;
  std::optional<TransportOutcome> out;
  std::thread caller([&] { out = run_bounded((*transport)->send(std::move(request)), 20s); });
  std::this_thread::sleep_for(300ms);
  gate->close();

  // Lets the connection through: the filler leaves the queue, the SYN sent
  // again is answered.
  ::close(::accept(listener, nullptr, nullptr));
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  timeval wait{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  const ssize_t got = ::recv(conn, &byte, 1, 0);
  EXPECT_LE(got, 0) << "the request was written after its gate closed";
  caller.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_NE(out->error().text.find("not sent, its result was closed"), std::string::npos) << out->error().text;
  ::close(conn);
  ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace quarn::client
