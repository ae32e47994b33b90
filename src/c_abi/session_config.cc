/*
 * Turns a SessionConfig collected by the C setters into a SessionBuilder.
 * session_builder_from_config first checks that a connection and auth were set, then resolves the
 * connection target and passes the auth-related fields to assemble_auth_config. It then copies the
 * remaining settings into the builder. assemble_auth_config consumes its arguments and maps each
 * auth alternative to one AuthConfig form, applying the config-wide token endpoint and scopes only
 * where that choice uses them. HTTP and TLS options reach the builder only when at least one of
 * their triggering fields was set.
 */
#include "c_abi/session_config.h"

#include "c_abi/args.h"

namespace quarn::c_abi {

namespace {

// Wraps QuarnError::invalid_argument() with the given text; used by the missing-connection and
// missing-auth checks of session_builder_from_config.
QuarnError argument_error(const char* message) {
  QuarnError error = QuarnError::invalid_argument();
  error.message = message;
  return error;
}

// Config-wide scopes win when they yield items; else the choice's own.
std::optional<std::vector<std::string>> pick_scopes(
    const std::optional<std::vector<std::string>>& config_wide,
    const std::optional<std::string>& own) {
  // Only presence is tested: a present config-wide list is returned as it is, even when it holds
  // no items, and own is split only when config_wide is absent.
  if (config_wide) return config_wide;
  if (own) return split_comma_list(*own);
  return std::nullopt;
}

}  // namespace

Result<AuthConfig> assemble_auth_config(SessionConfigAuth auth,
                                        std::optional<std::string> oauth_token_endpoint,
                                        std::optional<std::string> oauth_scopes,
                                        std::optional<std::string> identity_federation_client_id,
                                        bool u2m_token_cache_enabled,
                                        std::optional<std::string> u2m_token_cache_passphrase) {
  // An empty endpoint string counts as unset, so the JWT choice falls back to its own token_url
  // and the U2M and M2M choices receive nullopt rather than an empty string.
  if (oauth_token_endpoint && oauth_token_endpoint->empty()) oauth_token_endpoint.reset();
  std::optional<std::vector<std::string>> config_scopes;
  // The scopes are split once here; each branch below decides whether the list reaches its
  // AuthConfig. The PAT and Azure branches drop it, and M2M passes it without any fallback to a
  // per-choice value.
  if (oauth_scopes) config_scopes = split_comma_list(*oauth_scopes);

  if (auto* pat = std::get_if<PatChoice>(&auth)) {
    // PAT keeps only the token and the federation client id; the endpoint, scopes and token-cache
    // settings are ignored for this choice.
    return AuthConfig::pat(std::move(pat->token), std::move(identity_federation_client_id));
  }
  if (auto* m2m = std::get_if<M2mChoice>(&auth)) {
    return AuthConfig::oauth_m2m(std::move(m2m->client_id), std::move(m2m->client_secret),
                                 std::move(config_scopes), std::move(oauth_token_endpoint),
                                 std::move(identity_federation_client_id));
  }
  if (auto* jwt = std::get_if<M2mJwtChoice>(&auth)) {
    // For JWT, both config-wide values take priority over the choice's own. For example, with the
    // endpoint unset or empty and jwt->token_url present, token_url becomes the choice's own URL.
    std::optional<std::vector<std::string>> scopes = pick_scopes(config_scopes, jwt->scopes);
    std::optional<std::string> token_url =
        oauth_token_endpoint ? std::move(oauth_token_endpoint) : std::move(jwt->token_url);
    return AuthConfig::oauth_m2m_private_key(
        std::move(jwt->client_id), std::move(jwt->jwt_key_file), std::move(jwt->jwt_kid),
        std::move(jwt->jwt_passphrase), std::move(jwt->jwt_algorithm), std::move(scopes),
        std::move(token_url));
  }
  if (auto* u2m = std::get_if<U2mChoice>(&auth)) {
    AuthConfig::OAuthU2M variant;
    variant.client_id = std::move(u2m->client_id);
    // A single port from the setter becomes a one-element list; with no port, redirect_ports keeps
    // its default.
    if (u2m->redirect_port) variant.redirect_ports = std::vector<std::uint16_t>{*u2m->redirect_port};
    variant.scopes = pick_scopes(config_scopes, u2m->scopes);
    // U2mChoice has no token URL of its own, so only the config-wide endpoint applies here.
    variant.token_url = std::move(oauth_token_endpoint);
    variant.identity_federation_client_id = std::move(identity_federation_client_id);
    // Token-cache settings are used only by this branch; enabled defaults to true in
    // SessionConfig.
    variant.token_cache =
        U2mTokenCacheSettings{u2m_token_cache_enabled, std::move(u2m_token_cache_passphrase)};
    return AuthConfig(std::move(variant));
  }
  // Reached only after the four get_if tests failed, so the remaining alternative is
  // AzureSpChoice.
  auto& azure = std::get<AzureSpChoice>(auth);
  return AuthConfig::azure_service_principal(
      std::move(azure.azure_client_id), std::move(azure.azure_client_secret),
      std::move(azure.azure_tenant_id), std::move(azure.azure_workspace_resource_id),
      std::move(identity_federation_client_id));
}

Result<SessionBuilder> session_builder_from_config(SessionConfig config) {
  // Connection is checked before auth, so a config missing both reports the connection error.
  if (!config.connection) {
    return fail(argument_error(
        "session config requires a connection (set_warehouse or set_http_path)"));
  }
  if (!config.auth) {
    return fail(argument_error(
        "session config requires auth (set_auth_pat, set_auth_m2m, set_auth_m2m_jwt, "
        "set_auth_u2m, or set_auth_azure_sp)"));
  }
  ConnectionTarget target;
  // The HTTP-path form is parsed by connection_from_http_path and may fail, returning early before
  // auth is assembled. The warehouse form has no failing step here.
  if (auto* path = std::get_if<HttpPathConnection>(&*config.connection)) {
    QUARN_ASSIGN_OR_RETURN(target,
                           connection_from_http_path(std::move(path->host), path->http_path));
  } else {
    auto& warehouse = std::get<WarehouseConnection>(*config.connection);
    target.host = ensure_https_scheme(std::move(warehouse.host));
    target.warehouse_id = std::move(warehouse.warehouse_id);
  }
  // All auth-related fields are moved out of config here, so they must not be read from config
  // afterwards.
  QUARN_ASSIGN_OR_RETURN(
      AuthConfig auth,
      assemble_auth_config(std::move(*config.auth), std::move(config.oauth_token_endpoint),
                           std::move(config.oauth_scopes),
                           std::move(config.identity_federation_client_id),
                           config.u2m_token_cache_enabled,
                           std::move(config.u2m_token_cache_passphrase)));

  SessionBuilder builder;
  // catalog_schema leaves catalog and schema unset and carries only ignore_transactions, which
  // defaults to true.
  builder.auth(std::move(auth))
      .connection(std::move(target))
      .session_conf(std::move(config.session_conf))
      .client_conf(config.client_conf)
      .telemetry(config.telemetry)
      .catalog_schema(CatalogSchema{std::nullopt, std::nullopt, config.ignore_transactions});
  if (config.driver_system_configuration) {
    builder.driver_system_configuration(std::move(*config.driver_system_configuration));
  }
  // HttpOptions is built only when a header, a request timeout or retry bounds were set; any field
  // not set keeps HttpOptions' own initial value.
  if (!config.custom_headers.empty() || config.request_timeout || config.retry) {
    HttpOptions http;
    http.custom_headers = std::move(config.custom_headers);
    if (config.request_timeout) http.request_timeout = *config.request_timeout;
    if (config.retry) {
      http.retry_min_wait = config.retry->min_wait;
      http.retry_max_wait = config.retry->max_wait;
      // The overall retry timeout is optional within RetryBounds, unlike the two waits and
      // max_retries.
      if (config.retry->overall_timeout) http.retry_overall_timeout = *config.retry->overall_timeout;
      http.max_retries = config.retry->max_retries;
    }
    builder.http_options(std::move(http));
  }
  if (config.proxy) builder.proxy(std::move(*config.proxy));
  // A client key alone does not trigger TLS options; it is carried into TlsOptions only when one
  // of these four fields is set.
  const bool any_tls = config.tls_trusted_certs_pem || config.tls_client_cert_pem ||
                       config.tls_allow_self_signed || config.tls_skip_hostname_verification;
  if (any_tls) {
    TlsOptions tls;
    tls.trusted_certificate_pem = std::move(config.tls_trusted_certs_pem);
    tls.client_cert_pem = std::move(config.tls_client_cert_pem);
    tls.client_key_pem = std::move(config.tls_client_key_pem);
    tls.allow_self_signed = config.tls_allow_self_signed;
    tls.allow_hostname_mismatch = config.tls_skip_hostname_verification;
    builder.tls(std::move(tls));
  }
  return builder;
}

}  // namespace quarn::c_abi
