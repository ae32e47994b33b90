// The browser sign-in: PKCE, state and the authorization address without
// I/O, then whole sign-ins against a stand-in authorization server (a
// scripted HTTP server that checks PKCE and issues codes and tokens) with a
// $BROWSER program that follows the redirects with curl.
#include "auth/oauth/u2m.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/oauth/token_cache.h"
#include "auth/oauth/wire.h"
#include "logging/capture.h"
#include "support/async_run.h"
#include "support/logging_temp_dir.h"
#include "support/oauth_fixtures.h"
#include "support/scoped_env.h"

namespace quarn::auth::oauth {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::form_fields;
using testing::json_reply;
using testing::Reply;
using testing::run_bounded;
using testing::ScopedEnv;
using testing::TestHttpServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

// True when every character is a letter, a digit, '-' or '_'. An empty string passes, and '='
// padding or '+' and '/' fail, so this also shows the values are unpadded base64url.
bool base64url_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The cast to unsigned char is needed because std::isalnum is undefined for negative char
    // values other than EOF.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

TEST(U2mPkce, VerifierChallengeAndState) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Collects three verifiers and three states. Six distinct entries mean no value repeated across
  // draws, and no state equalled a verifier.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto pkce = generate_pkce();
    ASSERT_TRUE(pkce);
    // 43 unpadded base64url characters encode exactly 32 bytes (43 × 6 = 258 bits, and 31 bytes
    // would give only 42 characters). A SHA-256 challenge is also 32 bytes, so it has 43
    // characters too.
    EXPECT_EQ(pkce->verifier.size(), 43u);
    EXPECT_EQ(pkce->challenge.size(), 43u);
    EXPECT_TRUE(base64url_only(pkce->verifier) && base64url_only(pkce->challenge));
    // The challenge must be the S256 transform of this very verifier, tying generate_pkce to
    // pkce_s256_challenge.
    EXPECT_EQ(pkce->challenge, pkce_s256_challenge(pkce->verifier));
    auto state = generate_oauth_state();
    ASSERT_TRUE(state);
    // 22 characters encode 16 bytes (128 bits round up to 22 six-bit characters, while 15 bytes
    // would give 20).
    EXPECT_EQ(state->size(), 22u);
    EXPECT_TRUE(base64url_only(*state));
    seen.insert(pkce->verifier);
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 6u) << "every sign-in draws new values";
}

// The expected strings fix the query order and the form encoding: the space in "my client" becomes
// '+', and ':' and '/' in the redirect address are percent-encoded.
TEST(U2mAuthorizationUrl, PairsInOrder) {
  struct Row {
    const char* name;
    std::string endpoint;
    std::vector<std::string> scopes;
    std::string want;
  };
  // The six pairs shared by every row, in the order the builder must emit them; scope, when
  // present, is appended after them.
  const std::string pairs =
      "response_type=code&client_id=my+client&state=st&code_challenge=ch&code_challenge_method="
      "S256&redirect_uri=http%3A%2F%2Flocalhost%3A8030";
  // Rows: scopes are joined by a space, encoded as '+', and come last. A list holding only an
  // empty string produces no scope pair at all, like an empty list. An endpoint that already has a
  // query gets the pairs after '&' instead of '?'.
  const Row rows[] = {
      {"two scopes", "https://h/authorize", {"sql", "offline_access"},
       "https://h/authorize?" + pairs + "&scope=sql+offline_access"},
      {"no scopes", "https://h/authorize", {}, "https://h/authorize?" + pairs},
      {"empty scope text", "https://h/authorize", {""}, "https://h/authorize?" + pairs},
      {"endpoint with a query", "https://h/authorize?tenant=a", {"sql"},
       "https://h/authorize?tenant=a&" + pairs + "&scope=sql"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(build_authorization_url(row.endpoint, "my client", "st", "ch",
                                      "http://localhost:8030", row.scopes),
              row.want);
  }
}

// --- Whole sign-ins ----------------------------------------------------------

// A stand-in authorization server: /authorize redirects to the redirect_uri
// with a fresh code (or what `authorize_mode` asks for); /token checks the
// code, its PKCE verifier and redirect address, and issues tokens; refresh
// tokens in `revoked` are refused with invalid_grant.
class StandInAuthServer {
 public:
  // The discovery document is a fixed scripted reply naming the two dynamic endpoints. /authorize
  // and /token get handlers that are called with the recorded request and a number n. The tests'
  // expectations (code-1 and at-1 on a first sign-in, then rt-3 after a refresh and a second
  // sign-in) show that n counts requests to each path from 1.
  StandInAuthServer() {
    server_.script("/oidc/.well-known/oauth-authorization-server",
                   {json_reply(json::serialize(json::object{
                       {"authorization_endpoint", server_.url("/authorize")},
                       {"token_endpoint", server_.url("/token")}}))});
    // The handlers lock mu_ because set_authorize_mode and revoke change the same state from the
    // test body.
    server_.handle("/authorize", [this](const testing::RecordedRequest& r, int n) {
      return authorize(r, n);
    });
    server_.handle("/token", [this](const testing::RecordedRequest& r, int n) {
      return token(r, n);
    });
  }

  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<testing::RecordedRequest> token_requests() const {
    return server_.requests_to("/token");
  }
  std::vector<testing::RecordedRequest> authorize_requests() const {
    return server_.requests_to("/authorize");
  }
  // An empty mode, the default, means a normal redirect with a code; the other values are the ones
  // tested in authorize.
  void set_authorize_mode(std::string mode) {
    std::lock_guard lock(mu_);
    authorize_mode_ = std::move(mode);
  }
  // Later refresh grants with this token are answered with invalid_grant "token revoked".
  void revoke(std::string refresh_token) {
    std::lock_guard lock(mu_);
    revoked_.insert(std::move(refresh_token));
  }

 private:
  // Parses the query after the first '?'. It records the issued code with the code_challenge and
  // redirect_uri it must later be exchanged with, then answers 302 to the redirect address. The
  // mode decides whether the Location carries a code or an error, and whether it carries the real
  // state.
  Reply authorize(const testing::RecordedRequest& r, int n) {
    std::lock_guard lock(mu_);
    // Without a '?', find returns npos, and npos + 1 wraps to 0, so the whole target is parsed.
    const std::string query = r.target.substr(r.target.find('?') + 1);
    std::map<std::string, std::string> q;
    for (auto& [k, v] : form_fields(query)) q[k] = v;
    std::string code = "code-" + std::to_string(n);
    // The entry is stored in every mode, so even a denied request leaves a code on record.
    challenges_[code] = {q["code_challenge"], q["redirect_uri"]};
    // The callback is hit at the root path "/" with the answer in its query.
    std::string location = q["redirect_uri"] + "/?";
    if (authorize_mode_ == "deny") {
      // "deny" echoes the real state, so the client must accept the error as the answer to its own
      // request and stop waiting.
      location += "error=access_denied&state=" + form_urlencode(q["state"]);
    } else if (authorize_mode_ == "deny-other-state") {
      // The state "forged" matches no request, so the client has to treat this error as a stray.
      location += "error=access_denied&error_description=forged&state=forged";
    } else if (authorize_mode_ == "other-state") {
      // Appending "x" gives a state that differs from the real one by a single trailing character.
      location += "code=" + code + "&state=" + form_urlencode(q["state"] + "x");
    } else {
      location += "code=" + code + "&state=" + form_urlencode(q["state"]);
    }
    // The curl -L in the browser program follows this Location to the local callback.
    return Reply{.status = 302, .headers = {{"Location", location}}};
  }

  // Handles two grants. An authorization code must be known, and it is consumed on first use. The
  // SHA-256 of the sent verifier must equal the stored challenge, and redirect_uri must match
  // exactly. A refresh token is refused if it was revoked, and otherwise gets a new access token
  // with no new refresh token. Every refusal is a 400 invalid_grant whose description the client's
  // error messages quote.
  Reply token(const testing::RecordedRequest& r, int n) {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> f;
    for (auto& [k, v] : form_fields(r.body)) f[k] = v;
    auto refuse = [](std::string why) {
      return json_reply(json::serialize(json::object{{"error", "invalid_grant"},
                                                     {"error_description", why}}),
                        400);
    };
    if (f["grant_type"] == "authorization_code") {
      auto it = challenges_.find(f["code"]);
      if (it == challenges_.end()) return refuse("unknown code");
      // The structured binding copies the pair, so the values stay valid after the entry is erased
      // on the next line.
      const auto [challenge, redirect] = it->second;
      // The code is erased before the PKCE and redirect checks, so even a failed exchange uses the
      // code up and it cannot be retried.
      challenges_.erase(it);
      if (pkce_s256_challenge(f["code_verifier"]) != challenge) return refuse("PKCE mismatch");
      if (f["redirect_uri"] != redirect) return refuse("redirect_uri mismatch");
      // The access and refresh tokens take the same n, so the first exchange yields at-1 and rt-1.
      return json_reply(json::serialize(json::object{{"access_token", "at-" + std::to_string(n)},
                                                     {"token_type", "Bearer"},
                                                     {"expires_in", 3600},
                                                     {"refresh_token", "rt-" + std::to_string(n)},
                                                     {"scope", "sql offline_access"}}));
    }
    if (f["grant_type"] == "refresh_token") {
      if (revoked_.contains(f["refresh_token"])) return refuse("token revoked");
      // No new refresh token: the old one stays in use.
      return json_reply(json::serialize(json::object{
          {"access_token", "refreshed-" + std::to_string(n)}, {"token_type", "Bearer"}}));
    }
    // Any other grant type, or a missing one, gets the same 400 invalid_grant shape.
    return refuse("unsupported grant");
  }

  TestHttpServer server_;
  std::mutex mu_;
  std::string authorize_mode_;
  // Maps each issued code to its (code_challenge, redirect_uri) pair.
  std::map<std::string, std::pair<std::string, std::string>> challenges_;
  std::set<std::string> revoked_;
};

// The fixture gives each test its own temporary folder. XDG_CONFIG_HOME points there, so the token
// cache folder is created inside it. BROWSER names a script that stands in for the user's browser.
// dir_ is declared before xdg_ and browser_, so the folder exists before they use its path.
class U2mFlowTest : public ::testing::Test {
 protected:
  // Every test starts with the plain browser program; the stray test calls use_browser(true) again
  // to replace it.
  void SetUp() override { use_browser(false); }

  // A $BROWSER program that records each address, follows the redirects and
  // records the HTTP status the callback answered with. With `strays_first`
  // it first sends requests of its own to the callback port, as another
  // local process could: an error without state, an error with another
  // state and a code with another state.
  void use_browser(bool strays_first) {
    browser_ = dir_.path() / (strays_first ? "strays-browser.sh" : "browser.sh");
    // -s silences progress and -o /dev/null drops the body. -w prints only the status code, so
    // each run adds one line to the answers file. --noproxy '*' keeps loopback requests away from
    // any proxy set in the environment, and --max-time bounds each request to 20 s.
    const std::string curl = "curl -s --noproxy '*' -o /dev/null -w '%{http_code}\\n' "
                             "--max-time 20";
    std::ofstream out(browser_);
    // Each start appends the address it was given to the opened file, so browser_starts() equals
    // the number of lines there.
    out << "#!/bin/sh\necho \"$1\" >> '" << opened_file().string() << "'\n";
    if (strays_first) {
      // The callback port is read from the percent-encoded redirect_uri in the address, because
      // settings() asks for port 0 rather than a fixed port. Each stray's status goes into the
      // answers file before the real redirect's status.
      out << "port=$(printf '%s' \"$1\" | sed -n "
             "'s/.*redirect_uri=http%3A%2F%2Flocalhost%3A\\([0-9]*\\).*/\\1/p')\n"
             "for q in 'error=access_denied' 'error=access_denied&state=WRONG' "
             "'code=x&state=WRONG'; do\n  "
          << curl << " \"http://127.0.0.1:$port/?$q\" >> '" << answers_file().string()
          << "'\ndone\n";
    }
    // With -L, curl follows the 302 from /authorize to the callback, and -w reports the status of
    // that last response.
    out << "exec " << curl << " -L \"$1\" >> '" << answers_file().string() << "'\n";
    out.close();
    ::chmod(browser_.c_str(), 0755);
    browser_env_.reset();
    browser_env_.emplace("BROWSER", browser_.c_str());
  }

  std::filesystem::path opened_file() const { return dir_.path() / "opened"; }
  std::filesystem::path answers_file() const { return dir_.path() / "answers"; }
  // A missing opened file reads as zero lines, so a test where no browser started gets 0.
  int browser_starts() const { return static_cast<int>(lines_of(opened_file()).size()); }
  // The callback's HTTP statuses, in order ("000": nothing answered). The
  // browser program may still be writing when the sign-in ends: waits (at
  // most 10 s) until there are `count` lines.
  std::vector<std::string> answers(std::size_t count) const {
    // The wait is at most 1000 × 10 ms = 10 s. After that, whatever lines exist are returned, even
    // if there are fewer than count.
    for (int i = 0; i < 1000 && lines_of(answers_file()).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines_of(answers_file());
  }
  // A missing file gives an empty vector, because the ifstream fails and getline reads nothing.
  static std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The state and code challenge of the n-th authorization request.
  std::pair<std::string, std::string> sent_state_and_challenge(std::size_t n) const {
    auto requests = auth_.authorize_requests();
    if (requests.size() <= n) return {};
    std::map<std::string, std::string> q;
    for (auto& [k, v] : form_fields(requests[n].target.substr(requests[n].target.find('?') + 1))) {
      q[k] = v;
    }
    return {q["state"], q["code_challenge"]};
  }

  // With cache true the passphrase "pw" turns on the on-disk cache. With false it stays nullopt,
  // and CacheDisabledWritesNoFile shows no file is written.
  U2mFetchSettings settings(bool cache = true) {
    return U2mFetchSettings{
        .cache_passphrase = cache ? std::optional<std::string>("pw") : std::nullopt,
        .host = "https://workspace.test",
        .client_id = "quarn-test",
        .scopes = {"sql", "offline_access"},
        .auth_endpoint = auth_.url("/authorize"),
        .token_endpoint = auth_.url("/token"),
        .callback_ports = {0},
        .callback_timeout = std::chrono::seconds(20),
        .callback_options = {.connection_time_limit = std::chrono::seconds(5)}};
  }

  // run_bounded yields nothing when 40 s pass, which becomes a "timed out" error so a hung sign-in
  // fails the test instead of blocking it. The 40 s is longer than the 20 s callback timeout, so
  // the flow's own timeout error appears first.
  Result<std::string> header(AuthorizationCodeProvider& p) {
    auto got = run_bounded(p.authorization_header(), std::chrono::seconds(40));
    if (!got) return fail(QuarnError::create("timed out"));
    return std::move(*got);
  }
  // The flow runs on its own, without a provider, sharing the fixture's HTTP client.
  Result<OAuthToken> fetch(U2mFetchSettings s) {
    auto got = run_bounded(run_u2m_token_flow(http_, std::move(s)), std::chrono::seconds(40));
    if (!got) return fail(QuarnError::create("timed out"));
    return std::move(*got);
  }

  testing::LoggingTempDir dir_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().c_str()};
  std::filesystem::path browser_;
  std::optional<ScopedEnv> browser_env_;
  StandInAuthServer auth_;
  std::shared_ptr<client::VantrelHttpClient> http_ = testing::oauth_test_client();
};

// The first provider has no cache entry, so it signs in through the browser and caches rt-1. A
// second provider finds that entry and refreshes, which is the second /token request, hence
// "refreshed-2".
TEST_F(U2mFlowTest, BrowserSignInThenRefreshFromTheCache) {
  AuthorizationCodeProvider first(settings(), http_);
  Result<std::string> h1 = header(first);
  ASSERT_TRUE(h1) << h1.error().to_string();
  EXPECT_EQ(*h1, "Bearer at-1");
  EXPECT_EQ(browser_starts(), 1);

  // The authorization request carried PKCE S256 and a loopback redirect.
  auto authorize = auth_.authorize_requests();
  ASSERT_EQ(authorize.size(), 1u);
  Fields q = form_fields(authorize[0].target.substr(authorize[0].target.find('?') + 1));
  // Seven pairs in the builder's order: response_type, client_id, state, code_challenge,
  // code_challenge_method, redirect_uri and scope.
  ASSERT_EQ(q.size(), 7u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"response_type", "code"}));
  EXPECT_EQ(q[1].second, "quarn-test");
  EXPECT_EQ(q[2].first, "state");
  EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"code_challenge_method", "S256"}));
  // The redirect address is a loopback one, with the port the callback listener got.
  EXPECT_THAT(q[5].second, MatchesRegex("http://localhost:[0-9]+"));
  EXPECT_EQ(q[6].second, "sql offline_access");

  // The code exchange: fields in order, no secret, no Authorization header.
  auto tokens = auth_.token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  Fields exchange = form_fields(tokens[0].body);
  ASSERT_EQ(exchange.size(), 5u);
  EXPECT_EQ(exchange[0].second, "authorization_code");
  EXPECT_EQ(exchange[1].second, "code-1");
  EXPECT_EQ(exchange[2].first, "code_verifier");
  EXPECT_EQ(exchange[3].second, "quarn-test");
  // The exchange repeats the exact redirect_uri of the authorization request; otherwise the server
  // answers "redirect_uri mismatch".
  EXPECT_EQ(exchange[4].second, q[5].second);
  // The client sends no secret and no Authorization header on the code exchange.
  EXPECT_FALSE(tokens[0].header("Authorization"));
  EXPECT_EQ(tokens[0].header("Accept"), "application/json");

  // A new provider (a later session) refreshes from the cache: no browser.
  AuthorizationCodeProvider second(settings(), http_);
  // No browser starts here; the count stays at 1.
  Result<std::string> h2 = header(second);
  ASSERT_TRUE(h2) << h2.error().to_string();
  EXPECT_EQ(*h2, "Bearer refreshed-2");
  EXPECT_EQ(browser_starts(), 1);
  tokens = auth_.token_requests();
  ASSERT_EQ(tokens.size(), 2u);
  // The refresh request sends exactly these three fields in this order.
  EXPECT_EQ(form_fields(tokens[1].body),
            (Fields{{"grant_type", "refresh_token"}, {"refresh_token", "rt-1"},
                    {"client_id", "quarn-test"}}));
  // The answer had no refresh token: the cache keeps the one just used.
  auto cached = load_cached_token("https://workspace.test", "quarn-test",
                                  {"sql", "offline_access"}, "pw");
  // The refresh answer had no refresh token, so the cache keeps rt-1 next to the new access token.
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->access_token, "refreshed-2");
  EXPECT_EQ(cached->refresh_token, "rt-1");
  EXPECT_EQ(cached->scopes, (std::vector<std::string>{"sql", "offline_access"}))
      << "no scope in the answer: the configured scopes";
}

// Revoking rt-1 makes the second fetch's refresh fail with invalid_grant. That failure removes the
// cache file without starting a browser. A third fetch then signs in again, and as the third
// /token request it gets rt-3.
TEST_F(U2mFlowTest, RejectedRefreshRemovesTheEntryAndTheNextFetchSignsIn) {
  ASSERT_TRUE(fetch(settings()));
  auth_.revoke("rt-1");
  logging::EventCapture capture;
  Result<OAuthToken> rejected = fetch(settings());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, ErrorKind::Unauthenticated);
  EXPECT_FALSE(rejected.error().retryable);
  EXPECT_EQ(rejected.error().message,
            "OAuth token refresh failed (refresh token expired or revoked); re-authentication "
            "required: Server returned error response: invalid_grant: token revoked");
  // The server's refusal is logged exactly once.
  EXPECT_EQ(capture.with_message("OAuth token refresh failed: Server returned error response: "
                                 "invalid_grant: token revoked")
                .size(),
            1u);
  // A refusal by the server deletes the cache file itself.
  EXPECT_FALSE(std::filesystem::exists(
      *token_cache_path("https://workspace.test", "quarn-test", {"sql", "offline_access"})));
  EXPECT_EQ(browser_starts(), 1) << "the failing fetch opens no browser";

  Result<OAuthToken> again = fetch(settings());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(browser_starts(), 2);
  EXPECT_EQ(again->refresh_token, "rt-3");
}

TEST_F(U2mFlowTest, RefreshThatCannotBeSentKeepsTheEntry) {
  ASSERT_TRUE(fetch(settings()));
  U2mFetchSettings s = settings();
  // Nothing answers on port 1, so the refresh fails in transport. The server has judged nothing,
  // and the cache file must survive.
  s.token_endpoint = "http://127.0.0.1:1/token";  // nothing listens there
  Result<OAuthToken> failed = fetch(s);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr("re-authentication required: Request failed"));
  EXPECT_TRUE(std::filesystem::exists(
      *token_cache_path("https://workspace.test", "quarn-test", {"sql", "offline_access"})))
      << "only a refusal by the server removes the entry";
}

// A 307 or 308 keeps the method and body, so following it would resend the refresh token to
// another origin. The client must not follow it, must keep the cache entry, and must say that the
// token was not judged.
TEST_F(U2mFlowTest, RefreshRedirectedToAnotherOriginIsNotSentAndKeepsTheEntry) {
  ASSERT_TRUE(fetch(settings()));
  const std::filesystem::path cache =
      *token_cache_path("https://workspace.test", "quarn-test", {"sql", "offline_access"});
  TestHttpServer elsewhere;
  for (unsigned status : {307u, 308u}) {
    SCOPED_TRACE(status);
    TestHttpServer redirector;
    redirector.script("/token", {Reply{.status = status,
                                       .headers = {{"Location", elsewhere.url("/token") +
                                                                    "?from=redirect"}}}});
    U2mFetchSettings s = settings();
    s.token_endpoint = redirector.url("/token");
    logging::EventCapture capture;
    Result<OAuthToken> failed = fetch(s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::Unauthenticated);
    EXPECT_FALSE(failed.error().retryable);
    // Says what happened (status and target, query cut), not that the
    // refresh token expired: nobody has judged it.
    EXPECT_EQ(failed.error().message,
              fmt::format("OAuth token refresh failed: the refresh request was redirected and the "
                          "redirect was not followed; the cached refresh token is kept: Request "
                          "failed: error sending request for url ({}): "
                          "redirect not followed: the server answered {} with a redirect to "
                          "{}?<redacted>; a request that carries a credential for a token is "
                          "never sent to another origin",
                          redirector.url("/token"), status, elsewhere.url("/token")));
    // Exactly one request reached the redirector: the refresh is not retried.
    EXPECT_EQ(redirector.requests_to("/token").size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty()) << "the refresh token went to another origin";
    // No logged event contains the refresh token.
    for (const logging::Event& e : capture.events()) {
      EXPECT_EQ(e.message.find("rt-1"), std::string::npos) << e.message;
    }
    auto kept = load_cached_token("https://workspace.test", "quarn-test",
                                  {"sql", "offline_access"}, "pw");
    // Each redirect status leaves the cached refresh token in place.
    ASSERT_TRUE(kept) << "the cache entry is kept";
    EXPECT_EQ(kept->refresh_token, "rt-1");
  }
  // A refresh that was not sent does not fall back to a browser sign-in.
  EXPECT_EQ(browser_starts(), 1) << "no browser for a refresh that was not sent";
  // With the token endpoint put right, the kept refresh token still works.
  Result<OAuthToken> refreshed = fetch(settings());
  // The refresh goes through with the kept token. The server sends no new refresh token, so rt-1
  // stays.
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  EXPECT_EQ(refreshed->refresh_token, "rt-1");
  EXPECT_EQ(browser_starts(), 1);
}

// The error redirect carries the real state, so the client takes it as the answer and ends at
// once. Its browser still gets a 400 page, and no code is exchanged.
TEST_F(U2mFlowTest, ErrorRedirectWithTheStateEndsTheSignIn) {
  auth_.set_authorize_mode("deny");
  Result<OAuthToken> got = fetch(settings(false));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Internal);
  EXPECT_EQ(got.error().message,
            "could not OAuth authorization: OAuth authorization failed: access_denied");
  EXPECT_TRUE(auth_.token_requests().empty()) << "no code was exchanged";
  EXPECT_EQ(answers(1), std::vector<std::string>{"400"});
}

TEST_F(U2mFlowTest, RedirectsWithAnotherStateGetAnErrorPageAndTheWaitGoesOn) {
  struct Row {
    const char* name;
    const char* mode;
  };
  const Row rows[] = {
      {"error redirect with another state", "deny-other-state"},
      {"code with another state", "other-state"},
  };
  // Each row makes exactly one authorization request, so row i's request is the i-th recorded one.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auth_.set_authorize_mode(row.mode);
    // The answers file is removed so that each row counts only its own status line.
    std::filesystem::remove(answers_file());
    logging::EventCapture capture;
    U2mFetchSettings s = settings(false);
    // 2500 ms is shown as whole seconds, which is where "2 seconds" in the message comes from.
    s.callback_timeout = std::chrono::milliseconds(2500);
    Result<OAuthToken> got = fetch(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              "could not OAuth callback server: OAuth callback timeout after 2 seconds. No "
              "response received from browser.");
    // A redirect with the wrong state gets a 400 page, but the listener keeps waiting until the
    // timeout ends the sign-in.
    EXPECT_EQ(answers(1), std::vector<std::string>{"400"}) << "the error page";
    EXPECT_TRUE(auth_.token_requests().empty()) << "no code was exchanged";
    // The state that was sent is in no message: it would let a reader
    // forge the redirect.
    const std::string state = sent_state_and_challenge(i).first;
    // 22 characters confirms that a real state was recorded before it is searched for below.
    ASSERT_EQ(state.size(), 22u);
    EXPECT_EQ(got.error().message.find(state), std::string::npos);
    for (const logging::Event& e : capture.events()) {
      EXPECT_EQ(e.message.find(state), std::string::npos) << e.message;
    }
  }
}

TEST_F(U2mFlowTest, StrayRequestsDoNotEndTheSignIn) {
  // The strays come first: an error with no state, an error with a wrong state, and a code with a
  // wrong state.
  use_browser(true);
  Result<OAuthToken> got = fetch(settings(false));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->access_token, "at-1");
  // The three strays each get 400, the real redirect gets 200, and only its code is exchanged.
  EXPECT_EQ(answers(4), (std::vector<std::string>{"400", "400", "400", "200"}))
      << "each stray gets the error page; the real redirect still gets through";
  EXPECT_EQ(auth_.token_requests().size(), 1u);
}

TEST_F(U2mFlowTest, TheAuthorizationAddressIsLoggedWithoutItsQuery) {
  logging::EventCapture capture;
  ASSERT_TRUE(fetch(settings(false)));
  // The opening message shows the endpoint with its query replaced by "?<redacted>".
  EXPECT_EQ(capture
                .with_message("Opening browser for OAuth authorization: " +
                              auth_.url("/authorize") + "?<redacted>")
                .size(),
            1u);
  const auto [state, challenge] = sent_state_and_challenge(0);
  ASSERT_EQ(state.size(), 22u);
  ASSERT_EQ(challenge.size(), 43u);
  // Neither the state nor the code challenge appears in any event.
  for (const logging::Event& e : capture.events()) {
    EXPECT_EQ(e.message.find(state), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(challenge), std::string::npos) << e.message;
  }
}

TEST_F(U2mFlowTest, CacheDisabledWritesNoFile) {
  logging::EventCapture capture;
  ASSERT_TRUE(fetch(settings(false)));
  ASSERT_TRUE(fetch(settings(false)));
  // With no passphrase, nothing is loaded or saved, so both fetches start a browser.
  EXPECT_EQ(browser_starts(), 2) << "without a cache every fetch signs in";
  // No folder is created under the XDG folder at all.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "vantrel-sql-quarn"));
  // Each fetch logs the disabled-cache message once, hence two.
  EXPECT_EQ(capture.with_message("Token cache disabled; not persisting token to disk").size(), 2u);
}

TEST_F(U2mFlowTest, ARefusedCacheFolderIsWarnedAboutOncePerSignIn) {
  // The cache folder's path is built from XDG_CONFIG_HOME, which the fixture points at dir_.
  const std::filesystem::path app = dir_.path() / "vantrel-sql-quarn";
  const std::filesystem::path oauth = app / "oauth";
  // A symbolic link target outside the cache folder, for the third row.
  testing::LoggingTempDir elsewhere;
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const Row rows[] = {
      {"writable by the group",
       [&] {
         std::filesystem::create_directories(oauth);
         ::chmod(oauth.c_str(), 0770);
       },
       "the folder is writable by group or others"},
      {"writable by everyone",
       [&] {
         std::filesystem::create_directories(oauth);
         ::chmod(oauth.c_str(), 0777);
       },
       "the folder is writable by group or others"},
      {"a symbolic link",
       [&] {
         std::filesystem::create_directories(app);
         std::filesystem::create_directory_symlink(elsewhere.path(), oauth);
       },
       "the folder is a symbolic link"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the whole application folder gives each row a fresh start; for the symlink row,
    // remove_all deletes the link, not its target.
    std::filesystem::remove_all(app);
    row.arrange();
    // The exact warning, folder path and reason included, that each row must produce.
    const std::string warning = "Token cache folder " + oauth.string() + " is not used: " +
                                row.reason + "; going on without the token cache";
    {
      // A provider's sign-in: the cache is loaded, then saved to after the
      // browser sign-in; both find the folder refused.
      logging::EventCapture capture;
      // A provider's sign-in both loads and then saves the cache, and both steps find the folder
      // refused, yet the warning must appear only once.
      AuthorizationCodeProvider p(settings(), http_);
      Result<std::string> h = header(p);
      ASSERT_TRUE(h) << h.error().to_string();
      const auto warnings = capture.with_message(warning);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, logging::Level::Warn);
      // Nothing is written to the refused folder.
      EXPECT_TRUE(capture.containing("Token cached successfully").empty());
    }
    {
      // One fetch on its own warns once too.
      logging::EventCapture capture;
      // A fetch on its own also warns exactly once.
      ASSERT_TRUE(fetch(settings()));
      EXPECT_EQ(capture.with_message(warning).size(), 1u);
    }
  }
}

TEST_F(U2mFlowTest, MissingBrowserIsAWarningAndTheWaitGoesOn) {
  // The path names no file, so starting the browser fails and the sign-in only warns and keeps
  // waiting.
  ScopedEnv missing("BROWSER", (dir_.path() / "no-such-browser").c_str());
  logging::EventCapture capture;
  U2mFetchSettings s = settings(false);
  // 1200 ms is shown in the message as "1 seconds".
  s.callback_timeout = std::chrono::milliseconds(1200);
  Result<OAuthToken> got = fetch(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "could not OAuth callback server: OAuth callback timeout after 1 seconds. No response "
            "received from browser.");
  // The warning is the one event that holds the full address with its query, since the user must
  // open it by hand.
  auto warnings = capture.containing("Failed to automatically open browser: ");
  ASSERT_EQ(warnings.size(), 1u);
  // The one place with the whole address: the user has to open it by hand.
  EXPECT_THAT(warnings[0].message,
              MatchesRegex(".*No such file or directory\\. Please manually navigate to: " +
                           auth_.url("/authorize") +
                           "\\?response_type=code&client_id=quarn-test&state=[-_A-Za-z0-9]{22}&"
                           "code_challenge=[-_A-Za-z0-9]{43}&code_challenge_method=S256&.*"));
  // Only that warning contains "state=", so no other event shows the query.
  EXPECT_EQ(capture.containing("state=").size(), 1u) << "no other event shows the query";
}

// An invalid URL for either endpoint fails as InvalidArgument before any browser starts or any
// token request is sent.
TEST_F(U2mFlowTest, BadEndpointsFailBeforeAnyRequestAndReleaseTheListener) {
  struct Row {
    const char* name;
    std::string auth_endpoint;
    std::string token_endpoint;
    std::string message;
  };
  const Row rows[] = {
      {"authorization endpoint", "not a url", "https://h/token",
       "Invalid authorization endpoint URL: "},
      {"token endpoint", "https://h/authorize", "/relative", "Invalid token endpoint URL: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    U2mFetchSettings s = settings(false);
    s.auth_endpoint = row.auth_endpoint;
    s.token_endpoint = row.token_endpoint;
    Result<OAuthToken> got = fetch(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidArgument);
    EXPECT_THAT(got.error().message, StartsWith(row.message));
  }
  // Neither row started a browser.
  EXPECT_EQ(browser_starts(), 0);
  EXPECT_TRUE(auth_.token_requests().empty());
}

TEST_F(U2mFlowTest, DiagnosticFormHidesThePassphrase) {
  AuthorizationCodeProvider p(settings(), http_);
  // debug_string must show the passphrase only as Some("<redacted>"); the quoted "pw" must not
  // appear.
  const std::string form = p.debug_string();
  EXPECT_THAT(form, StartsWith("AuthorizationCodeProvider { host: \"https://workspace.test\", "
                               "client_id: \"quarn-test\", "));
  EXPECT_THAT(form, HasSubstr("callback_ports: [0], callback_timeout: 20s, open_browser: true, "
                              "cache_passphrase: Some(\"<redacted>\") }"));
  EXPECT_EQ(form.find("\"pw\""), std::string::npos);
}

}  // namespace
}  // namespace quarn::auth::oauth
