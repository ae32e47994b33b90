// The record behind a QuarnSessionConfigHandle and its assembly into the
// core session settings at open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config.h"  // the core records (src/config.h)
#include "quarn_error.h"
#include "session_settings.h"

namespace quarn::c_abi {

struct WarehouseConnection {
  std::string host;
  std::string warehouse_id;
};
struct HttpPathConnection {
  std::string host;
  std::string http_path;
};
using Connection = std::variant<WarehouseConnection, HttpPathConnection>;

// The authentication choice as the setters collected it; scopes are the
// caller's comma-separated text, split only at open.
struct PatChoice {
  std::string token;
};
struct M2mChoice {
  std::string client_id;
  std::string client_secret;
};
struct M2mJwtChoice {
  std::string client_id;
  std::string jwt_key_file;
  std::string jwt_kid;
  std::optional<std::string> jwt_passphrase;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::string> scopes;
  std::optional<std::string> token_url;
};
struct U2mChoice {
  std::optional<std::string> client_id;
  std::optional<std::string> scopes;
  std::optional<std::uint16_t> redirect_port;
};
struct AzureSpChoice {
  std::string azure_client_id;
  std::string azure_client_secret;
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_workspace_resource_id;
};
using SessionConfigAuth = std::variant<PatChoice, M2mChoice, M2mJwtChoice, U2mChoice, AzureSpChoice>;

struct RetryBounds {
  std::chrono::milliseconds min_wait{};
  std::chrono::milliseconds max_wait{};
  std::optional<std::chrono::milliseconds> overall_timeout;
  std::uint32_t max_retries = 0;
};

// Plain data; one thread at a time.
struct SessionConfig {
  std::optional<Connection> connection;
  std::optional<SessionConfigAuth> auth;
  std::optional<std::string> oauth_scopes;
  std::optional<std::string> oauth_token_endpoint;
  std::optional<std::string> identity_federation_client_id;
  bool u2m_token_cache_enabled = true;
  std::optional<std::string> u2m_token_cache_passphrase;
  std::vector<std::pair<std::string, std::string>> custom_headers;
  std::optional<ProxyOptions> proxy;
  std::optional<std::string> tls_trusted_certs_pem;
  std::optional<std::string> tls_client_cert_pem;
  std::optional<std::string> tls_client_key_pem;
  bool tls_allow_self_signed = false;
  bool tls_skip_hostname_verification = false;
  std::optional<std::chrono::milliseconds> request_timeout;
  std::optional<RetryBounds> retry;
  TelemetryConfig telemetry;
  ClientConf client_conf;
  SessionConfMap session_conf;
  std::optional<DriverSystemValues> driver_system_configuration;
  bool ignore_transactions = true;
};

// The AuthConfig of the auth choice and the auth-related fields; consumes
// them. No I/O.
Result<AuthConfig> assemble_auth_config(SessionConfigAuth auth,
                                        std::optional<std::string> oauth_token_endpoint,
                                        std::optional<std::string> oauth_scopes,
                                        std::optional<std::string> identity_federation_client_id,
                                        bool u2m_token_cache_enabled,
                                        std::optional<std::string> u2m_token_cache_passphrase);

// The checks of open in their order (connection, auth, the connection's
// form, the credentials), then the complete builder.
Result<SessionBuilder> session_builder_from_config(SessionConfig config);

}  // namespace quarn::c_abi

struct QuarnSessionConfigHandle {
  quarn::c_abi::SessionConfig config;
};
