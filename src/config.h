// Caller-facing configuration records of a session and their validation:
// the connection target (host and warehouse), the authentication choice, and
// the client-side result settings.
//
// Everything here is pure: no network, no files, no shared state. Records are
// plain values; a record may be read from several threads at once but
// changed by one thread only.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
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

// Connection target

// Where a session connects. Built from a host and an HTTP path by
// `connection_from_http_path`, or by a front end that names the warehouse
// directly (host through `ensure_https_scheme`, no org id).
struct ConnectionTarget {
  // Base URL of the workspace: always has a scheme ("https://" unless the
  // caller wrote "http://"), never ends in "/". Requests append their paths.
  std::string host;
  // Never empty when it comes from an HTTP path.
  std::string warehouse_id;
  // The "o" query parameter of the HTTP path, as written (not decoded).
  std::optional<std::string> org_id;

  friend bool operator==(const ConnectionTarget&, const ConnectionTarget&) = default;
};

// The warehouse id of "/sql/1.0/warehouses/{id}" or "/sql/1.0/endpoints/{id}"
// (leading "/" optional; prefixes match case-sensitively). Trailing "/" and a
// query are dropped; anything else in the id is kept as written.
std::optional<std::string> parse_warehouse_id(std::string_view http_path);

// The value of the first "o=" parameter of the path's query, exactly as
// written; none when it is missing or empty.
std::optional<std::string> org_id_from_http_path(std::string_view http_path);

// "https://" in front unless the host already starts with "http://" or
// "https://" (lower case only; plain HTTP stays plain), trailing "/" removed.
std::string ensure_https_scheme(std::string host);

// The base URL of a host as the caller wrote it: ensure_https_scheme after
// the scheme's case is folded, then checked to be an http or https URL with
// a host name, a port from 1 to 65535 if any, and no query or fragment (a
// path is kept). Anything else (an empty host, "ftp://...", white space) is
// refused here with InvalidArgument naming the value, instead of turning
// into a request to some other host.
Result<std::string> base_url_from_host(std::string_view host);

// Host plus HTTP path to a target. Fails with InvalidArgument when the path
// names no warehouse (the message quotes the path as given), then when
// base_url_from_host refuses the host.
Result<ConnectionTarget> connection_from_http_path(std::string host,
                                                   std::string_view http_path);

// Authentication choice
//
// The variant structs hold secrets in the clear (tokens, client secrets, key
// passphrases): never log or print them. Only the authentication provider
// factory reads them, when the session opens.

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
  std::optional<std::string> client_id;
  std::optional<std::vector<std::uint16_t>> redirect_ports;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::chrono::nanoseconds> callback_timeout;
  std::optional<U2mTokenCacheSettings> token_cache;
  std::optional<std::string> token_url;
  std::optional<std::string> identity_federation_client_id;
};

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

// Client-side result settings

// Knobs applied by the client (not sent to the server). Set through a C
// setter, or taken out of the server session configuration at open.
struct ClientConf {
  bool skyhaul_enabled = true;
  std::uint64_t skyhaul_link_prefetch_window = 10;
  // Never above kMaxChunksInMemoryCeiling: peak memory scales with it.
  std::uint64_t skyhaul_max_chunks_in_memory = 16;
  std::uint64_t inline_max_chunks_in_memory = 4;
  bool complex_types_as_json = false;
  bool intervals_as_string = false;

  static constexpr std::uint64_t kMaxChunksInMemoryCeiling = 256;
  // The canonical keys; the index is the knob index.
  static constexpr std::array<std::string_view, 6> kKeys = {
      "skyhaul_enabled",         "skyhaul_link_prefetch_window", "skyhaul_max_chunks_in_memory",
      "inline_max_chunks_in_memory", "complex_types_as_json",   "intervals_as_string"};
  // key_index's "no such knob", for callers that carry the index as a byte.
  static constexpr std::uint8_t kNoKnob = 255;

  // The knob index (0 to 5) of a key, matched ignoring ASCII case only; no
  // trimming. None when the key names no knob.
  static std::optional<std::uint8_t> key_index(std::string_view key) noexcept;

  // Parses and stores one knob. On failure (unknown key, bad value) the
  // record is unchanged. A skyhaul_max_chunks_in_memory above the ceiling is
  // stored as the ceiling with a WARN event.
  [[nodiscard]] Status set(std::string_view key, std::string_view value);

  friend bool operator==(const ClientConf&, const ClientConf&) = default;
};

// "true" / "false" after trimming Unicode white space, ASCII case ignored.
// `knob_index` names the knob in the error message.
Result<bool> parse_conf_bool(std::uint8_t knob_index, std::string_view value);

// A decimal number 1..2^64-1 after trimming Unicode white space; an optional
// leading "+", digits only, leading zeros allowed.
Result<std::uint64_t> parse_conf_positive_int(std::uint8_t knob_index, std::string_view value);

}  // namespace quarn
