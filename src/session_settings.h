// The settings a session is opened from, and what session open derives from
// them before it builds anything that talks to the service.
//
// `SessionBuilder` is a plain record in optional groups; a group is set or
// unset as a whole. Setters never fail and do no I/O: every check happens in
// `Session::open`, which turns the builder into a `SessionSettings` with each
// unset group filled with its defaults.
//
// The open-time configuration functions below are pure (no network, no
// files) and never fail: a bad value is logged as a warning and the previous
// value stays.
//
// Thread safety: plain values; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/http_config.h"
#include "client/retry.h"
#include "config.h"
#include "quarn_error.h"
#include "telemetry/telemetry_config.h"

namespace quarn {

using SessionConfMap = std::map<std::string, std::string>;

struct HttpOptions {
  // Sent on every request, order and duplicates kept. Values are secrets for
  // diagnostics (they may carry credentials).
  std::vector<std::pair<std::string, std::string>> custom_headers{};
  client::Duration request_timeout{std::chrono::seconds(120)};
  client::Duration retry_min_wait{std::chrono::seconds(1)};
  client::Duration retry_max_wait{std::chrono::seconds(60)};
  client::Duration retry_overall_timeout{std::chrono::seconds(900)};
  std::uint32_t max_retries = 5;
  std::uint64_t max_connections_per_host = 100;
};

struct TlsOptions {
  // Extra CA certificates, PEM.
  std::optional<std::string> trusted_certificate_pem;
  std::optional<std::string> client_cert_pem;
  // Secret.
  std::optional<std::string> client_key_pem;
  // Only an explicit true switches a check off.
  std::optional<bool> allow_self_signed;
  std::optional<bool> allow_hostname_mismatch;
};

// Unset as a group: no proxy settings at all, so the HTTP client falls back
// to the proxy environment variables.
struct ProxyOptions {
  std::optional<std::string> url;
  std::optional<std::string> username;
  // Secret.
  std::optional<std::string> password;
  std::optional<std::string> bypass_hosts;
};

// Reach the process-wide log-sink set-up only when at least one is present.
struct LoggingOptions {
  // A log filter directive.
  std::optional<std::string> level;
  std::optional<std::string> log_file_path;

  bool any() const noexcept { return level.has_value() || log_file_path.has_value(); }
};

struct CatalogSchema {
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  // When true, commit, rollback and autocommit changes succeed locally
  // without a round trip.
  bool ignore_transactions = true;
};

// Overrides of what session telemetry reports about the client; an absent
// text keeps telemetry's own value.
using DriverSystemValues = telemetry::TelemetryDriverTexts;

// Telemetry settings (off by default); the retry fields shape the HTTP
// client's Telemetry retry category.
using TelemetryConfig = telemetry::TelemetryConfig;

// The builder after `Session::open` checked it and filled every default.
// catalog_schema, driver_system and proxy stay as the caller set them
// (absent when unset); every other group holds its defaults when unset.
struct SessionSettings {
  AuthConfig auth;
  ConnectionTarget connection;
  HttpOptions http;
  TlsOptions tls;
  LoggingOptions logging;
  std::optional<CatalogSchema> catalog_schema;
  std::optional<DriverSystemValues> driver_system;
  std::optional<ProxyOptions> proxy;
  TelemetryConfig telemetry;
  ClientConf client_conf;
  SessionConfMap session_conf;

  // The group's flag, or true while the group is unset.
  bool ignore_transactions() const noexcept {
    return catalog_schema ? catalog_schema->ignore_transactions : true;
  }
};

// Collects a session's settings. Each setter replaces one whole group and
// returns the builder, for chaining on lvalues and temporaries alike.
class SessionBuilder {
 public:
  SessionBuilder() = default;

#define QUARN_BUILDER_SETTER(name, type)          \
  SessionBuilder& name(type value) & {            \
    set_##name(std::move(value));                 \
    return *this;                                 \
  }                                               \
  SessionBuilder&& name(type value) && {          \
    set_##name(std::move(value));                 \
    return std::move(*this);                      \
  }

  QUARN_BUILDER_SETTER(auth, AuthConfig)
  QUARN_BUILDER_SETTER(connection, ConnectionTarget)
  QUARN_BUILDER_SETTER(http_options, HttpOptions)
  QUARN_BUILDER_SETTER(catalog_schema, CatalogSchema)
  QUARN_BUILDER_SETTER(proxy, ProxyOptions)
  QUARN_BUILDER_SETTER(tls, TlsOptions)
  QUARN_BUILDER_SETTER(logging, LoggingOptions)
  QUARN_BUILDER_SETTER(driver_system_configuration, DriverSystemValues)
  QUARN_BUILDER_SETTER(telemetry, TelemetryConfig)
  QUARN_BUILDER_SETTER(client_conf, ClientConf)
  QUARN_BUILDER_SETTER(session_conf, SessionConfMap)
#undef QUARN_BUILDER_SETTER

  // Parses the HTTP path and the host now. A path that names no warehouse,
  // or else a host that is no usable URL, clears the connection and is kept,
  // so that `Session::open` can report it; a later good call clears it again.
  SessionBuilder& http_path(std::string host, std::string http_path) &;
  SessionBuilder&& http_path(std::string host, std::string http_path) &&;

  const std::optional<AuthConfig>& auth() const noexcept { return auth_; }
  const std::optional<ConnectionTarget>& connection() const noexcept { return connection_; }
  const std::optional<std::string>& rejected_http_path() const noexcept {
    return rejected_http_path_;
  }
  const std::optional<HttpOptions>& http_options() const noexcept { return http_; }
  const std::optional<CatalogSchema>& catalog_schema() const noexcept { return catalog_schema_; }
  const std::optional<ProxyOptions>& proxy() const noexcept { return proxy_; }
  const std::optional<TlsOptions>& tls() const noexcept { return tls_; }
  const std::optional<LoggingOptions>& logging() const noexcept { return logging_; }
  const std::optional<DriverSystemValues>& driver_system_configuration() const noexcept {
    return driver_system_;
  }
  const std::optional<TelemetryConfig>& telemetry() const noexcept { return telemetry_; }
  const std::optional<ClientConf>& client_conf() const noexcept { return client_conf_; }
  const SessionConfMap& session_conf() const noexcept { return session_conf_; }

  // The checks of session open, in their order (rejected HTTP path, rejected
  // host, missing connection, missing auth), then the settings with every
  // unset group filled with its defaults. Consumes the builder.
  Result<SessionSettings> into_settings() &&;

 private:
  void set_auth(AuthConfig v) { auth_ = std::move(v); }
  void set_connection(ConnectionTarget v) { connection_ = std::move(v); }
  void set_http_options(HttpOptions v) { http_ = std::move(v); }
  void set_catalog_schema(CatalogSchema v) { catalog_schema_ = std::move(v); }
  void set_proxy(ProxyOptions v) { proxy_ = std::move(v); }
  void set_tls(TlsOptions v) { tls_ = std::move(v); }
  void set_logging(LoggingOptions v) { logging_ = std::move(v); }
  void set_driver_system_configuration(DriverSystemValues v) { driver_system_ = std::move(v); }
  void set_telemetry(TelemetryConfig v) { telemetry_ = std::move(v); }
  void set_client_conf(ClientConf v) { client_conf_ = std::move(v); }
  void set_session_conf(SessionConfMap v) { session_conf_ = std::move(v); }
  void set_http_path(std::string host, std::string http_path);

  std::optional<AuthConfig> auth_;
  std::optional<ConnectionTarget> connection_;
  // Set only while the last `http_path` call was rejected; then connection_
  // is unset.
  std::optional<std::string> rejected_http_path_;
  // Set only while the last `http_path` call had a good path but a host that
  // base_url_from_host refused; then connection_ is unset.
  std::optional<QuarnError> rejected_host_;
  std::optional<HttpOptions> http_;
  std::optional<CatalogSchema> catalog_schema_;
  std::optional<ProxyOptions> proxy_;
  std::optional<TlsOptions> tls_;
  std::optional<LoggingOptions> logging_;
  std::optional<DriverSystemValues> driver_system_;
  std::optional<TelemetryConfig> telemetry_;
  std::optional<ClientConf> client_conf_;
  SessionConfMap session_conf_;
};

// --- Open-time configuration -------------------------------------------------

// The User-Agent product token of every request unless a custom
// "User-Agent" header replaces it.
inline constexpr std::string_view kUserAgent = "Vantrel-SQL-QuarnDriver/1.0.0";

// Keys of session_conf that name a client-side result knob, exactly (no
// trimming, no case folding: "SKYHAUL_ENABLED" is a server setting), in the
// map's order.
std::vector<std::string> collect_result_knob_keys(const SessionConfMap& session_conf);

// Moves the result knobs out of session_conf into client_conf, so the server
// never sees them. Keys are applied in byte order; an invalid value is
// dropped from the map with a warning and the knob keeps its value. A knob
// given here overrides the same knob of the ClientConf group.
void apply_session_conf_result_knobs(SessionSettings& settings);

// The session HTTP client's configuration: 30 s connect timeout, the request
// timeout as read timeout, TLS on unless the client is told otherwise.
client::HttpClientConfig http_client_config_from_builder(const SessionSettings& settings,
                                                         std::optional<std::string> org_id);

// One RetryConfig for every RetryCategory. A retry_max_wait below
// retry_min_wait is raised to it with a warning (the settings keep theirs).
client::RetryConfigMap build_retry_configs(const SessionSettings& settings);

}  // namespace quarn
