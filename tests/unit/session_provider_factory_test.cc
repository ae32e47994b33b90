// The authentication provider factory: which methods build a provider, which
// are refused and with what message.
#include "auth/provider_factory.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/oauth/token_cache.h"
#include "auth/oauth/u2m.h"
#include "logging/capture.h"
#include "runtime/runtime.h"
#include "support/logging_temp_dir.h"
#include "support/oauth_fixtures.h"
#include "support/scoped_env.h"

namespace quarn::auth {
namespace {

// Passes a null HTTP client. The tests using this helper either build PAT providers or expect the
// factory to refuse the configuration.
Result<std::shared_ptr<client::AuthProvider>> build(runtime::Runtime& rt, const AuthConfig& auth) {
  return rt.block_on(build_auth_provider("https://h.test", auth, nullptr));
}

// Any non-empty token is accepted as is, even white space alone or with a tab. It appears verbatim
// after "Bearer " in the Authorization header, and the provider adds no extra headers.
TEST(SessionProviderFactoryTest, PatBuildsABearerProviderForAnyNonEmptyToken) {
  runtime::Runtime rt("factory-test", 1);
  for (std::string token : {"dapi-123", " ", "a b\tc"}) {
    SCOPED_TRACE(token);
    Result<std::shared_ptr<client::AuthProvider>> provider = build(rt, AuthConfig::Pat{token, "fed-id"});
    ASSERT_TRUE(provider.has_value()) << provider.error().to_string();
    Result<std::string> header = rt.block_on((*provider)->authorization_header());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, "Bearer " + token);
    Result<client::HeaderList> extra = rt.block_on((*provider)->extra_headers());
    ASSERT_TRUE(extra.has_value());
    EXPECT_TRUE(extra->empty());
    // For the single-space token, a plain search for " " would match any space in the debug text,
    // so the check looks for the quoted form instead.
    EXPECT_EQ((*provider)->debug_string().find(token == " " ? "\" \"" : token), std::string::npos)
        << "the diagnostic form hides the token";
  }
}

// Each refused configuration fails with a non-retryable InvalidArgument whose message names its
// AuthConfig alternative. The copies below start from a valid value and blank one required field,
// so each differs from a valid one in that field alone.
TEST(SessionProviderFactoryTest, RefusedMethodsNameThemselves) {
  struct Row {
    const char* name;
    AuthConfig auth;
    const char* message;
  };
  AuthConfig::OAuthM2M m2m{"id", "secret", std::nullopt, std::nullopt, std::nullopt};
  AuthConfig::OAuthM2M m2m_no_secret = m2m;
  m2m_no_secret.client_secret.clear();
  AuthConfig::AzureServicePrincipal azure{"id", "secret", std::nullopt, std::nullopt,
                                          std::nullopt};
  AuthConfig::AzureServicePrincipal azure_no_id = azure;
  azure_no_id.azure_client_id.clear();
  // This value passes the field checks. The key path names no existing file, so the build fails
  // when reading the key and reports the operating system's not-found text.
  AuthConfig::OAuthM2MPrivateKey jwt{"id", "/no/such/key.pem", "kid", std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt};
  AuthConfig::OAuthM2MPrivateKey jwt_no_kid = jwt;
  jwt_no_kid.jwt_kid.clear();

  const Row rows[] = {
      {"empty PAT", AuthConfig::Pat{"", std::nullopt}, "AuthConfig::Pat token must not be empty"},
      {"M2M without secret", m2m_no_secret,
       "AuthConfig::OAuthM2M requires non-empty client_id and client_secret"},
      {"Azure without client id", azure_no_id,
       "AuthConfig::AzureServicePrincipal requires non-empty azure_client_id and "
       "azure_client_secret"},
      {"JWT without kid", jwt_no_kid,
       "AuthConfig::OAuthM2MPrivateKey requires non-empty client_id, jwt_key_file, and jwt_kid"},
      {"JWT with a missing key file", jwt,
       "Failed to parse private key: No such file or directory (os error 2)"},
      {"federation", AuthConfig::OAuthFederation{"a", "b", "c"},
       "AuthConfig::OAuthFederation is reserved for v0.1; not yet wired"},
      {"empty federation", AuthConfig::OAuthFederation{},
       "AuthConfig::OAuthFederation is reserved for v0.1; not yet wired"},
      {"external", AuthConfig::External{std::make_shared<int>(1)},
       "AuthConfig::External is reserved; v0 wires PAT + OAuthM2M + OAuthU2M only"},
  };
  // One runtime serves every row; each build runs to completion before the next row starts.
  runtime::Runtime rt("factory-test", 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::shared_ptr<client::AuthProvider>> provider = build(rt, row.auth);
    ASSERT_FALSE(provider.has_value());
    EXPECT_EQ(provider.error().kind, ErrorKind::InvalidArgument);
    EXPECT_FALSE(provider.error().retryable);
    EXPECT_EQ(provider.error().message, row.message);
  }
}

// Which caller-named endpoint session open holds to the plain-http rule:
// only one that receives a client secret or an assertion.
TEST(SessionProviderFactoryTest, CallerNamedSecretEndpoint) {
  // A plain-http URL, so any row that returns it is one that session open holds to the plain-http
  // rule.
  const std::string url = "http://token.example.test/token";
  AuthConfig::OAuthU2M u2m;
  u2m.token_url = url;
  struct Row {
    const char* name;
    AuthConfig auth;
    std::optional<std::string_view> want;
  };
  // The URL comes back only when the configuration sends a client secret or an assertion and also
  // names the token URL itself. Browser sign-in and federation give nullopt even with a URL set,
  // and so do a missing token URL, a PAT and Azure.
  const Row rows[] = {
      {"M2M secret to its token URL",
       AuthConfig::OAuthM2M{"id", "secret", std::nullopt, url, std::nullopt}, url},
      {"M2M without a token URL (discovered: plain http is refused there)",
       AuthConfig::OAuthM2M{"id", "secret", std::nullopt, std::nullopt, std::nullopt},
       std::nullopt},
      {"JWT assertion to its token URL",
       AuthConfig::OAuthM2MPrivateKey{"id", "key.pem", "kid", std::nullopt, std::nullopt,
                                      std::nullopt, url},
       url},
      {"JWT without a token URL",
       AuthConfig::OAuthM2MPrivateKey{"id", "key.pem", "kid", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt},
       std::nullopt},
      {"browser sign-in: no client secret to its token URL", u2m, std::nullopt},
      {"PAT", AuthConfig::Pat{"token", std::nullopt}, std::nullopt},
      {"Azure: Microsoft's https authority",
       AuthConfig::AzureServicePrincipal{"id", "secret", "tenant", std::nullopt, std::nullopt},
       std::nullopt},
      {"federation (refused at open)", AuthConfig::OAuthFederation{"a", "b", url}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(caller_named_secret_endpoint(row.auth), row.want);
  }
}

TEST(SessionProviderFactoryTest, CachePassphraseChoice) {
  // USER is pinned before the default passphrase is read, and it stays pinned while every row is
  // resolved.
  testing::ScopedEnv user("USER", "someone");
  const std::string def = oauth::default_cache_passphrase();
  struct Row {
    const char* name;
    std::optional<U2mTokenCacheSettings> settings;
    std::optional<std::string> want;
  };
  // A turned-off cache gives nullopt even with a passphrase given. A missing, empty or
  // white-space-only passphrase falls back to the default; this includes non-ASCII white space.
  // Any other passphrase is returned with its spaces kept.
  const Row rows[] = {
      {"no settings", std::nullopt, def},
      {"cache off", U2mTokenCacheSettings{false, "secret"}, std::nullopt},
      {"cache on, no passphrase", U2mTokenCacheSettings{true, std::nullopt}, def},
      {"empty passphrase", U2mTokenCacheSettings{true, ""}, def},
      {"three spaces", U2mTokenCacheSettings{true, "   "}, def},
      {"Unicode white space only", U2mTokenCacheSettings{true, "\xE2\x80\x83\t"}, def},
      {"kept untrimmed", U2mTokenCacheSettings{true, "  pass word "}, "  pass word "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolve_cache_passphrase(row.settings), row.want);
  }
  EXPECT_EQ(def.size(), 37u + 7u);
}

// The browser sign-in as the factory builds it, against a scripted discovery
// document; no browser is started (no token is fetched unless cached).
class U2mFactoryTest : public ::testing::Test {
 protected:
  // Scripts only the discovery path. Its reply names the authorization and token endpoints on this
  // same server, so a discovered token URL points back at it.
  U2mFactoryTest() {
    server_.script("/oidc/.well-known/oauth-authorization-server",
                   {testing::json_reply(boost::json::serialize(boost::json::object{
                       {"authorization_endpoint", server_.url("/authorize")},
                       {"token_endpoint", server_.url("/token")}}))});
  }
  // Builds against the scripted server's root URL, using the test HTTP client, and waits for the
  // result on the fixture's runtime.
  Result<std::shared_ptr<client::AuthProvider>> build(const AuthConfig& auth) {
    return rt_.block_on(build_auth_provider(host(), auth, http_));
  }
  std::string host() const { return server_.url(""); }

  // Member order matters here. The temp dir exists before XDG_CONFIG_HOME is pointed at it.
  // Destruction runs in reverse, so the variable is restored before the dir goes away.
  testing::LoggingTempDir dir_;
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().c_str()};
  testing::TestHttpServer server_;
  std::shared_ptr<client::VantrelHttpClient> http_ = testing::oauth_test_client();
  // Declared last, so it is destroyed first, before the HTTP client and the server its tasks talk
  // to.
  runtime::Runtime rt_{"factory-u2m-test", 1};
};

// With nothing else set, the provider gets the fixed client id, callback ports, scopes, timeout,
// browser flag and default passphrase. A configured token URL replaces only the token endpoint.
TEST_F(U2mFactoryTest, DefaultsAndEndpoints) {
  struct Row {
    const char* name;
    AuthConfig::OAuthU2M config;
    std::string token_endpoint;
  };
  const Row rows[] = {
      {"discovered", AuthConfig::OAuthU2M{}, server_.url("/token")},
      {"token URL replaces the discovered one",
       AuthConfig::OAuthU2M{.token_url = "https://elsewhere.test/token"},
       "https://elsewhere.test/token"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The request count is read before each build, so each row sees exactly one new discovery
    // request.
    const std::size_t discoveries = server_.requests().size();
    auto built = build(row.config);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(server_.requests().size(), discoveries + 1) << "discovery always runs";
    auto* p = dynamic_cast<oauth::AuthorizationCodeProvider*>(built->get());
    ASSERT_NE(p, nullptr);
    const oauth::U2mFetchSettings& s = p->settings();
    EXPECT_EQ(s.client_id, kDefaultU2mClientId);
    EXPECT_EQ(s.callback_ports, (std::vector<std::uint16_t>{8030, 8031, 8032, 8033, 8034}));
    EXPECT_EQ(s.scopes, (std::vector<std::string>{"sql", "offline_access"}));
    EXPECT_EQ(s.callback_timeout, std::chrono::seconds(120));
    EXPECT_TRUE(s.open_browser);
    EXPECT_EQ(s.cache_passphrase, oauth::default_cache_passphrase());
    EXPECT_EQ(s.auth_endpoint, server_.url("/authorize"));
    EXPECT_EQ(s.token_endpoint, row.token_endpoint);
  }
}

TEST_F(U2mFactoryTest, FailedDiscoveryFailsTheBuild) {
  // This server has nothing scripted, so discovery gets a 404. That fails the build even though a
  // token URL is configured.
  testing::TestHttpServer empty;
  auto built = rt_.block_on(build_auth_provider(
      empty.url(""), AuthConfig::OAuthU2M{.token_url = "https://t.test/token"}, http_));
  ASSERT_FALSE(built) << "a configured token URL does not spare the discovery";
  EXPECT_THAT(built.error().to_string(), ::testing::HasSubstr("404"));
}

// Each row saves a token under the same host, client id, scopes and passphrase the build looks up,
// overwriting the previous row's file. Only a token that carries a refresh token is loaded into
// the provider.
TEST_F(U2mFactoryTest, CachedTokenSeedsTheStore) {
  const std::vector<std::string> scopes{"sql", "offline_access"};
  const std::string pass = "cache-pass";
  AuthConfig::OAuthU2M config{.token_cache = U2mTokenCacheSettings{true, pass}};
  struct Row {
    const char* name;
    std::optional<std::string> refresh;
    const char* event;
    bool seeded;
  };
  const Row rows[] = {
      {"with a refresh token", "rt", "Loaded cached token with refresh_token for U2M flow", true},
      {"without one", std::nullopt, "Cached token has no refresh_token, will trigger browser flow",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    oauth::save_cached_token(host(), kDefaultU2mClientId, scopes,
                             oauth::OAuthToken::create("cached-at", "bearer", 3600, row.refresh,
                                                       scopes),
                             pass);
    logging::EventCapture capture;
    auto built = build(config);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(capture.with_message(row.event).size(), 1u);
    auto* p = dynamic_cast<oauth::AuthorizationCodeProvider*>(built->get());
    ASSERT_NE(p, nullptr);
    // The provider's debug text contains "data: Some(" only when its token store was seeded.
    EXPECT_EQ(p->debug_string().find("data: Some(") != std::string::npos, row.seeded)
        << p->debug_string();
    if (row.seeded) {
      // A fresh cached token serves the first request without any fetch.
      Result<std::string> header = rt_.block_on((*built)->authorization_header());
      ASSERT_TRUE(header) << header.error().to_string();
      EXPECT_EQ(*header, "Bearer cached-at");
      // No request reached the token endpoint, so the header was served from the seeded token.
      EXPECT_TRUE(server_.requests_to("/token").empty());
    }
  }
}

TEST_F(U2mFactoryTest, CacheOffReadsNoFile) {
  // A file that would be found under the default passphrase is not read.
  oauth::save_cached_token(host(), kDefaultU2mClientId, {"sql", "offline_access"},
                           oauth::OAuthToken::create("cached-at", "bearer", 3600, "rt", {"sql"}),
                           oauth::default_cache_passphrase());
  logging::EventCapture capture;
  auto built = build(AuthConfig::OAuthU2M{.token_cache = U2mTokenCacheSettings{false, "x"}});
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(capture
                .with_message(
                    "No cached token found for U2M flow, will trigger browser flow on first auth")
                .size(),
            1u);
  EXPECT_TRUE(capture.containing("Token cache").empty()) << "the cache was not touched";
  auto* p = dynamic_cast<oauth::AuthorizationCodeProvider*>(built->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->settings().cache_passphrase, std::nullopt);
}

}  // namespace
}  // namespace quarn::auth
