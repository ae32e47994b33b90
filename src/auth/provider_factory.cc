#include "auth/provider_factory.h"

#include <string>
#include <type_traits>
#include <variant>

#include "auth/pat.h"

namespace quarn::auth {

namespace {

QuarnError invalid(std::string message) {
  QuarnError e = QuarnError::invalid_argument();
  e.message = std::move(message);
  return e;
}

// The OAuth methods get their providers with the OAuth work; until then
// opening with one of them must fail loudly and say which method it was,
// never fall back to sending requests without credentials.
QuarnError not_wired(std::string_view method) {
  return invalid(fmt::format(
      "AuthConfig::{} is not supported by this build yet; use AuthConfig::Pat", method));
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<client::AuthProvider>>> build_auth_provider(
    std::string_view host, const AuthConfig& auth,
    std::shared_ptr<client::VantrelHttpClient> http_client) {
  // Every branch decides without suspending; the visitor returns the result
  // and the coroutine only hands it back.
  Result<std::shared_ptr<client::AuthProvider>> result = std::visit(
      [&](const auto& method) -> Result<std::shared_ptr<client::AuthProvider>> {
        using T = std::decay_t<decltype(method)>;
        if constexpr (std::is_same_v<T, AuthConfig::Pat>) {
          if (method.token.empty()) return fail(invalid("AuthConfig::Pat token must not be empty"));
          return std::shared_ptr<client::AuthProvider>(PersonalAccessToken::create(method.token));
        } else if constexpr (std::is_same_v<T, AuthConfig::OAuthM2M>) {
          if (method.client_id.empty() || method.client_secret.empty()) {
            return fail(invalid(
                "AuthConfig::OAuthM2M requires non-empty client_id and client_secret"));
          }
          return fail(not_wired("OAuthM2M"));
        } else if constexpr (std::is_same_v<T, AuthConfig::OAuthU2M>) {
          return fail(not_wired("OAuthU2M"));
        } else if constexpr (std::is_same_v<T, AuthConfig::AzureServicePrincipal>) {
          if (method.azure_client_id.empty() || method.azure_client_secret.empty()) {
            return fail(invalid(
                "AuthConfig::AzureServicePrincipal requires non-empty azure_client_id and "
                "azure_client_secret"));
          }
          return fail(not_wired("AzureServicePrincipal"));
        } else if constexpr (std::is_same_v<T, AuthConfig::OAuthM2MPrivateKey>) {
          if (method.client_id.empty() || method.jwt_key_file.empty() || method.jwt_kid.empty()) {
            return fail(invalid(
                "AuthConfig::OAuthM2MPrivateKey requires non-empty client_id, jwt_key_file, and "
                "jwt_kid"));
          }
          return fail(not_wired("OAuthM2MPrivateKey"));
        } else if constexpr (std::is_same_v<T, AuthConfig::OAuthFederation>) {
          return fail(invalid("AuthConfig::OAuthFederation is reserved for v0.1; not yet wired"));
        } else {
          static_assert(std::is_same_v<T, AuthConfig::External>);
          return fail(
              invalid("AuthConfig::External is reserved; v0 wires PAT + OAuthM2M + OAuthU2M only"));
        }
      },
      auth.variant());
  // The factory's own reference to the client goes here; providers that need
  // the client keep their own.
  http_client.reset();
  (void)host;
  co_return result;
}

}  // namespace quarn::auth
