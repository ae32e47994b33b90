#include "auth/provider_factory.h"

#include <string>
#include <type_traits>
#include <variant>

#include "auth/azure.h"
#include "auth/oauth/client_credentials.h"
#include "auth/oauth/discovery.h"
#include "auth/oauth/jwt_m2m.h"
#include "auth/oauth/wire.h"
#include "auth/pat.h"

namespace quarn::auth {

namespace {

using ProviderResult = Result<std::shared_ptr<client::AuthProvider>>;

QuarnError invalid(std::string message) {
  QuarnError e = QuarnError::invalid_argument();
  e.message = std::move(message);
  return e;
}

// The browser sign-in needs a browser and a loopback listener, which this
// build does not carry; opening with it fails loudly and never falls back to
// sending requests without credentials.
QuarnError not_wired(std::string_view method) {
  return invalid(fmt::format(
      "AuthConfig::{} is not supported by this build yet; use AuthConfig::Pat", method));
}

template <class P>
ProviderResult shared(Result<std::shared_ptr<P>> built) {
  if (!built) return fail(std::move(built).error());
  return std::shared_ptr<client::AuthProvider>(std::move(*built));
}

boost::asio::awaitable<ProviderResult> build_m2m(
    std::string_view host, const AuthConfig::OAuthM2M& m,
    std::shared_ptr<client::VantrelHttpClient> http_client) {
  if (m.client_id.empty() || m.client_secret.empty()) {
    co_return fail(invalid("AuthConfig::OAuthM2M requires non-empty client_id and client_secret"));
  }
  std::vector<std::string> scopes = default_oauth_scopes(m.scopes);
  Result<std::shared_ptr<oauth::ClientCredentialsProvider>> built =
      co_await oauth::ClientCredentialsProvider::create(m.client_id, m.client_secret, host,
                                                        http_client, scopes, m.token_url);
  co_return shared(std::move(built));
}

boost::asio::awaitable<ProviderResult> build_azure(
    std::string_view host, const AuthConfig::AzureServicePrincipal& m,
    std::shared_ptr<client::VantrelHttpClient> http_client) {
  if (m.azure_client_id.empty() || m.azure_client_secret.empty()) {
    co_return fail(invalid(
        "AuthConfig::AzureServicePrincipal requires non-empty azure_client_id and "
        "azure_client_secret"));
  }
  Result<std::shared_ptr<azure::AzureServicePrincipalProvider>> built =
      co_await azure::AzureServicePrincipalProvider::create(m, host, http_client);
  co_return shared(std::move(built));
}

boost::asio::awaitable<ProviderResult> build_jwt(
    std::string_view host, const AuthConfig::OAuthM2MPrivateKey& m,
    std::shared_ptr<client::VantrelHttpClient> http_client) {
  if (m.client_id.empty() || m.jwt_key_file.empty() || m.jwt_kid.empty()) {
    co_return fail(invalid(
        "AuthConfig::OAuthM2MPrivateKey requires non-empty client_id, jwt_key_file, and "
        "jwt_kid"));
  }
  std::vector<std::string> scopes = default_oauth_scopes(m.scopes);
  // The key is checked before anything goes over the network.
  QUARN_CO_ASSIGN_OR_RETURN(
      std::shared_ptr<const oauth::JwtSigningKey> key,
      oauth::load_jwt_signing_key(m.jwt_key_file, m.jwt_passphrase, m.jwt_algorithm));
  std::string token_endpoint;
  if (m.token_url) {
    token_endpoint = *m.token_url;
  } else {
    QUARN_CO_ASSIGN_OR_RETURN(oauth::OidcDiscoveryResponse found,
                              co_await oauth::discover_oidc_endpoints(host, http_client));
    QUARN_CO_RETURN_IF_ERROR(
        oauth::check_credential_endpoint(found.token_endpoint, "The discovered token endpoint"));
    token_endpoint = std::move(found.token_endpoint);
  }
  co_return std::make_shared<oauth::JwtClientCredentialsProvider>(
      m.client_id, m.jwt_kid, std::move(token_endpoint), std::move(key), std::move(scopes),
      std::move(http_client));
}

}  // namespace

std::vector<std::string> default_oauth_scopes(std::optional<std::vector<std::string>> scopes) {
  if (scopes) return std::move(*scopes);
  return {"all-apis"};
}

boost::asio::awaitable<Result<std::shared_ptr<client::AuthProvider>>> build_auth_provider(
    std::string_view host, const AuthConfig& auth,
    std::shared_ptr<client::VantrelHttpClient> http_client) {
  // The factory's reference to the client ends with this call; providers
  // that need the client keep their own.
  const AuthConfig::Variant& v = auth.variant();
  if (const auto* m = std::get_if<AuthConfig::Pat>(&v)) {
    if (m->token.empty()) co_return fail(invalid("AuthConfig::Pat token must not be empty"));
    co_return std::shared_ptr<client::AuthProvider>(PersonalAccessToken::create(m->token));
  }
  if (const auto* m = std::get_if<AuthConfig::OAuthM2M>(&v)) {
    ProviderResult built = co_await build_m2m(host, *m, http_client);
    co_return built;
  }
  if (std::holds_alternative<AuthConfig::OAuthU2M>(v)) co_return fail(not_wired("OAuthU2M"));
  if (const auto* m = std::get_if<AuthConfig::AzureServicePrincipal>(&v)) {
    ProviderResult built = co_await build_azure(host, *m, http_client);
    co_return built;
  }
  if (const auto* m = std::get_if<AuthConfig::OAuthM2MPrivateKey>(&v)) {
    ProviderResult built = co_await build_jwt(host, *m, http_client);
    co_return built;
  }
  if (std::holds_alternative<AuthConfig::OAuthFederation>(v)) {
    co_return fail(invalid("AuthConfig::OAuthFederation is reserved for v0.1; not yet wired"));
  }
  co_return fail(invalid("AuthConfig::External is reserved; v0 wires PAT + OAuthM2M + OAuthU2M only"));
}

}  // namespace quarn::auth
