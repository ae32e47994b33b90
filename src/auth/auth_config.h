// The authentication choice a session is opened with: one record per method,
// and `AuthConfig`, the variant over them with its checking constructors.
//
// The variant structs hold secrets in the clear (tokens, client secrets, key
// passphrases): never log or print them. Only the authentication provider
// factory reads them, when the session opens.
//
// Pure values: no network, no files. A record may be read from several
// threads at once but changed by one thread only.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_error.h"

namespace quarn {

struct AuthPat {
  std::string token;
  std::optional<std::string> identity_federation_client_id;
};

struct AuthOAuthM2M {
  std::string client_id;
  std::string client_secret;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> token_url;
  std::optional<std::string> identity_federation_client_id;
};

// The browser sign-in's on-disk token cache.
struct U2mTokenCacheSettings {
  bool enabled = true;
  // Absent, empty or all white space means the built-in default passphrase.
  std::optional<std::string> passphrase;
};

// Browser sign-in. No field is required; defaults (client id, ports 8030 to
// 8034, scopes, 120 s callback timeout, cache on) are filled at session open.
struct AuthOAuthU2M {
  std::optional<std::string> client_id{};
  std::optional<std::vector<std::uint16_t>> redirect_ports{};
  std::optional<std::vector<std::string>> scopes{};
  std::optional<std::chrono::nanoseconds> callback_timeout{};
  std::optional<U2mTokenCacheSettings> token_cache{};
  std::optional<std::string> token_url{};
  std::optional<std::string> identity_federation_client_id{};
};

// The OAuth client id of the browser sign-in when the caller names none.
inline constexpr std::string_view kDefaultU2mClientId = "vantrel-sql-quarn-client";

// The browser sign-in settings after defaults.
struct U2mSettings {
  std::string client_id;
  std::vector<std::uint16_t> redirect_ports;
  std::vector<std::string> scopes;
};

// client id: given (even empty) or kDefaultU2mClientId; ports: given when
// non-empty, else 8030 to 8034; scopes: given (even empty), else "sql" and
// "offline_access".
U2mSettings u2m_settings_with_defaults(const std::optional<std::string>& client_id,
                                       const std::optional<std::vector<std::uint16_t>>& ports,
                                       const std::optional<std::vector<std::string>>& scopes);

struct AuthAzureServicePrincipal {
  std::string azure_client_id;
  std::string azure_client_secret;
  // Never present and empty: the checking constructor turns "" into absent.
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_workspace_resource_id;
  std::optional<std::string> identity_federation_client_id;
};

// Signed JWT assertion. Carries no identity-federation client id.
struct AuthOAuthM2MPrivateKey {
  std::string client_id;
  // Path of the PEM private key; read when the session opens.
  std::string jwt_key_file;
  std::string jwt_kid;
  std::optional<std::string> jwt_passphrase;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> token_url;
};

// Reserved: session open rejects it whatever it holds.
struct AuthOAuthFederation {
  std::string client_id;
  std::string subject_token;
  std::string token_url;
};

// Reserved: a caller-supplied object; its deleter is the caller's release
// operation. Session open rejects it.
struct AuthExternal {
  std::shared_ptr<void> object;
};

// The authentication choice of a session, one alternative per method. The
// alternative order is the discriminant (0 to 6) that telemetry reports.
class AuthConfig {
 public:
  using Pat = AuthPat;
  using OAuthM2M = AuthOAuthM2M;
  using OAuthU2M = AuthOAuthU2M;
  using AzureServicePrincipal = AuthAzureServicePrincipal;
  using OAuthM2MPrivateKey = AuthOAuthM2MPrivateKey;
  using OAuthFederation = AuthOAuthFederation;
  using External = AuthExternal;
  using Variant = std::variant<Pat, OAuthM2M, OAuthU2M, AzureServicePrincipal,
                               OAuthM2MPrivateKey, OAuthFederation, External>;

  // Unchecked: wraps any alternative as given (front ends build OAuthU2M so).
  template <class T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, AuthConfig>)
  AuthConfig(T&& alternative) : v_(std::forward<T>(alternative)) {}

  // Checking constructors. A required text that is absent or empty (zero
  // bytes; blanks pass) fails with InvalidArgument naming it; the first
  // missing one in parameter order is reported. Nothing is read or resolved.
  static Result<AuthConfig> pat(std::optional<std::string> token,
                                std::optional<std::string> identity_federation_client_id);
  static Result<AuthConfig> oauth_m2m(std::optional<std::string> client_id,
                                      std::optional<std::string> client_secret,
                                      std::optional<std::vector<std::string>> scopes,
                                      std::optional<std::string> token_url,
                                      std::optional<std::string> identity_federation_client_id);
  static Result<AuthConfig> oauth_m2m_private_key(
      std::optional<std::string> client_id, std::optional<std::string> jwt_key_file,
      std::optional<std::string> jwt_kid, std::optional<std::string> jwt_passphrase,
      std::optional<std::string> jwt_algorithm, std::optional<std::vector<std::string>> scopes,
      std::optional<std::string> token_url);
  // An empty tenant id or workspace resource id is stored as absent.
  static Result<AuthConfig> azure_service_principal(
      std::optional<std::string> azure_client_id, std::optional<std::string> azure_client_secret,
      std::optional<std::string> azure_tenant_id,
      std::optional<std::string> azure_workspace_resource_id,
      std::optional<std::string> identity_federation_client_id);

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  std::size_t discriminant() const noexcept { return v_.index(); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool holds() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  // The federation client id of Pat, OAuthM2M, OAuthU2M and
  // AzureServicePrincipal; none for the other methods.
  const std::optional<std::string>& identity_federation_client_id() const noexcept;

 private:
  Variant v_;
};

}  // namespace quarn
