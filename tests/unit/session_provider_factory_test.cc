// The authentication provider factory: which methods build a provider, which
// are refused and with what message.
#include "auth/provider_factory.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace quarn::auth {
namespace {

Result<std::shared_ptr<client::AuthProvider>> build(runtime::Runtime& rt, const AuthConfig& auth) {
  return rt.block_on(build_auth_provider("https://h.test", auth, nullptr));
}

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
    EXPECT_EQ((*provider)->debug_string().find(token == " " ? "\" \"" : token), std::string::npos)
        << "the diagnostic form hides the token";
  }
}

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
  AuthConfig::OAuthM2MPrivateKey jwt{"id", "/no/such/key.pem", "kid", std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt};
  AuthConfig::OAuthM2MPrivateKey jwt_no_kid = jwt;
  jwt_no_kid.jwt_kid.clear();

  const Row rows[] = {
      {"empty PAT", AuthConfig::Pat{"", std::nullopt}, "AuthConfig::Pat token must not be empty"},
      {"M2M without secret", m2m_no_secret,
       "AuthConfig::OAuthM2M requires non-empty client_id and client_secret"},
      {"U2M", AuthConfig::OAuthU2M{},
       "AuthConfig::OAuthU2M is not supported by this build yet; use AuthConfig::Pat"},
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

}  // namespace
}  // namespace quarn::auth
