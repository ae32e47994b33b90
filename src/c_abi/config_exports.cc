// The session configuration handle and its setters. Every setter converts
// and checks all its arguments before it writes anything, so a failing call
// leaves the record as it was.
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>

#include "c_abi/args.h"
#include "c_abi/bridge.h"
#include "c_abi/error.h"
#include "c_abi/session_config.h"
#include "logging/log.h"

namespace quarn::c_abi {
namespace {

using std::chrono::milliseconds;

// Shared door of every setter. It clears the calling thread's last error so that a success leaves
// none, refuses a NULL handle with InvalidArgument, then runs body on the handle's record in
// place. A failed Status from body is stored as the last error and its kind's status is returned;
// ok() gives QUARN_STATUS_OK.
template <class F>
QuarnStatus with_config(QuarnSessionConfigHandle* handle, F&& body) noexcept {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (handle == nullptr) return invalid_argument_status("config handle must not be null");
    Status done = body(handle->config);
    if (!done) return store_last_error_status(std::move(done).error());
    return QUARN_STATUS_OK;
  });
}

// Copies a caller's byte buffer; pem may only be NULL when len is 0.
std::string copy_bytes(const std::uint8_t* bytes, std::size_t len) {
  // With len 0 the pointer is never read, so a NULL buffer is harmless there. Otherwise exactly
  // len bytes are copied, embedded NUL bytes included, unlike the C string arguments, which stop
  // at the first NUL.
  return len == 0 ? std::string() : std::string(reinterpret_cast<const char*>(bytes), len);
}

// The largest retry count stored: one attempt more must still fit 32 bits.
constexpr std::uint32_t kMaxRetriesCap = std::numeric_limits<std::uint32_t>::max() - 1;

}  // namespace
}  // namespace quarn::c_abi

using namespace quarn;
using namespace quarn::c_abi;

extern "C" {

// A NULL out allocates nothing. On success *out receives a handle holding a default-built
// SessionConfig; the caller owns it until it passes it to quarn_session_config_free or to the open
// that consumes the configuration.
QUARN_EXPORT QuarnStatus quarn_session_config_new(QuarnSessionConfigHandle** out) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (out == nullptr) {
      return invalid_argument_status("quarn_session_config_new: out must not be null");
    }
    *out = new QuarnSessionConfigHandle{};
    return QUARN_STATUS_OK;
  });
}

// Deleting NULL does nothing and keep_handle keeps nothing for NULL, so a NULL config is accepted
// on both paths, and no path reports a failure.
QUARN_EXPORT void quarn_session_config_free(QuarnSessionConfigHandle* config) {
  // The door of guarded_taking without a last error, which this call leaves
  // as it is: refused once the process is ending, keeping the handle; the
  // first call prepares the library. Freeing a configuration needs nothing
  // prepared, so it goes on when that fails; the next call reports it.
  if (process_ending()) return detail::keep_handle(config);
  prepare_first_call_quietly();
  delete config;
}

// Both texts are required but may be empty, and host is stored as given, not normalised. The
// connection field is assigned whole, so this call and set_http_path override each other and the
// record holds the later one.
QUARN_EXPORT QuarnStatus quarn_session_config_set_warehouse(QuarnSessionConfigHandle* config,
                                                            const char* host,
                                                            const char* warehouse_id) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(std::string h, required_c_string_arg(host, "host"));
    QUARN_ASSIGN_OR_RETURN(std::string id, required_c_string_arg(warehouse_id, "warehouse_id"));
    c.connection = WarehouseConnection{std::move(h), std::move(id)};
    return ok();
  });
}

// Same rules as set_warehouse: two required texts, with the connection replaced whole, dropping an
// earlier warehouse choice.
QUARN_EXPORT QuarnStatus quarn_session_config_set_http_path(QuarnSessionConfigHandle* config,
                                                            const char* host,
                                                            const char* http_path) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(std::string h, required_c_string_arg(host, "host"));
    QUARN_ASSIGN_OR_RETURN(std::string p, required_c_string_arg(http_path, "http_path"));
    c.connection = HttpPathConnection{std::move(h), std::move(p)};
    return ok();
  });
}

// Only NULL and invalid UTF-8 are refused here; an empty or blank token is stored as is. Each auth
// setter assigns the whole auth field, so the method chosen last replaces any earlier one together
// with its texts.
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_pat(QuarnSessionConfigHandle* config,
                                                           const char* token) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(std::string t, required_c_string_arg(token, "token"));
    c.auth = PatChoice{std::move(t)};
    return ok();
  });
}

// Both texts are required; client_id is checked first, so when both are bad the error names
// client_id.
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_m2m(QuarnSessionConfigHandle* config,
                                                           const char* client_id,
                                                           const char* client_secret) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(std::string id, required_c_string_arg(client_id, "client_id"));
    QUARN_ASSIGN_OR_RETURN(std::string secret,
                           required_c_string_arg(client_secret, "client_secret"));
    c.auth = M2mChoice{std::move(id), std::move(secret)};
    return ok();
  });
}

// The three required texts are checked before the four optional ones, in parameter order, and the
// first bad argument is the one named. A NULL optional becomes absent and an empty one present;
// scopes and token_url are kept as single raw texts, neither split nor parsed. choice is filled as
// a local, so c.auth changes only after all seven arguments pass.
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_m2m_jwt(
    QuarnSessionConfigHandle* config, const char* client_id, const char* jwt_key_file,
    const char* jwt_kid, const char* jwt_passphrase, const char* jwt_algorithm,
    const char* scopes, const char* token_url) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    M2mJwtChoice choice;
    QUARN_ASSIGN_OR_RETURN(choice.client_id, required_c_string_arg(client_id, "client_id"));
    QUARN_ASSIGN_OR_RETURN(choice.jwt_key_file,
                           required_c_string_arg(jwt_key_file, "jwt_key_file"));
    QUARN_ASSIGN_OR_RETURN(choice.jwt_kid, required_c_string_arg(jwt_kid, "jwt_kid"));
    QUARN_ASSIGN_OR_RETURN(choice.jwt_passphrase,
                           optional_c_string_arg(jwt_passphrase, "jwt_passphrase"));
    QUARN_ASSIGN_OR_RETURN(choice.jwt_algorithm,
                           optional_c_string_arg(jwt_algorithm, "jwt_algorithm"));
    QUARN_ASSIGN_OR_RETURN(choice.scopes, optional_c_string_arg(scopes, "scopes"));
    QUARN_ASSIGN_OR_RETURN(choice.token_url, optional_c_string_arg(token_url, "token_url"));
    c.auth = std::move(choice);
    return ok();
  });
}

// Every argument may be absent: a NULL client_id or scopes is absent, and redirect_port 0 leaves
// choice.redirect_port as U2mChoice builds it, so 0 means not given rather than port 0. Even a
// call with NULL, 0, NULL selects this method and drops the earlier auth choice.
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_u2m(QuarnSessionConfigHandle* config,
                                                           const char* client_id,
                                                           uint16_t redirect_port,
                                                           const char* scopes) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    U2mChoice choice;
    QUARN_ASSIGN_OR_RETURN(choice.client_id, optional_c_string_arg(client_id, "client_id"));
    QUARN_ASSIGN_OR_RETURN(choice.scopes, optional_c_string_arg(scopes, "scopes"));
    if (redirect_port != 0) choice.redirect_port = redirect_port;
    c.auth = std::move(choice);
    return ok();
  });
}

// Client id and secret are required; tenant and workspace resource id are optional. When both the
// id and the secret are bad, only azure_client_id is named, since it is checked first.
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_azure_sp(
    QuarnSessionConfigHandle* config, const char* azure_client_id,
    const char* azure_client_secret, const char* azure_tenant_id,
    const char* azure_workspace_resource_id) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    AzureSpChoice choice;
    QUARN_ASSIGN_OR_RETURN(choice.azure_client_id,
                           required_c_string_arg(azure_client_id, "azure_client_id"));
    QUARN_ASSIGN_OR_RETURN(choice.azure_client_secret,
                           required_c_string_arg(azure_client_secret, "azure_client_secret"));
    QUARN_ASSIGN_OR_RETURN(choice.azure_tenant_id,
                           optional_c_string_arg(azure_tenant_id, "azure_tenant_id"));
    QUARN_ASSIGN_OR_RETURN(
        choice.azure_workspace_resource_id,
        optional_c_string_arg(azure_workspace_resource_id, "azure_workspace_resource_id"));
    c.auth = std::move(choice);
    return ok();
  });
}

// Stored as one raw text, not split. NULL is refused rather than read as absent, so once set,
// these scopes can only be replaced by another text, the empty one included.
QUARN_EXPORT QuarnStatus quarn_session_config_set_oauth_scopes(QuarnSessionConfigHandle* config,
                                                               const char* scopes) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(c.oauth_scopes, required_c_string_arg(scopes, "scopes"));
    return ok();
  });
}

// Same shape as set_oauth_scopes: one required text, assigned straight into the record only when
// it converts. NULL is refused, so it cannot be used to unset the endpoint.
QUARN_EXPORT QuarnStatus quarn_session_config_set_oauth_token_endpoint(
    QuarnSessionConfigHandle* config, const char* token_endpoint) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(c.oauth_token_endpoint,
                           required_c_string_arg(token_endpoint, "token_endpoint"));
    return ok();
  });
}

// One required text as well; this id is stored apart from the client ids of the auth setters and
// leaves c.auth unchanged.
QUARN_EXPORT QuarnStatus quarn_session_config_set_identity_federation_client_id(
    QuarnSessionConfigHandle* config, const char* client_id) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(c.identity_federation_client_id,
                           required_c_string_arg(client_id, "client_id"));
    return ok();
  });
}

// Both values are written together after the passphrase converts. A NULL passphrase stores absent,
// erasing one set by an earlier call, and disabling the cache still stores whatever passphrase is
// given; nothing here checks for blank text.
QUARN_EXPORT QuarnStatus quarn_session_config_set_u2m_token_cache_config(
    QuarnSessionConfigHandle* config, bool enabled, const char* passphrase) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(std::optional<std::string> p,
                           optional_c_string_arg(passphrase, "passphrase"));
    c.u2m_token_cache_enabled = enabled;
    c.u2m_token_cache_passphrase = std::move(p);
    return ok();
  });
}

// Appends rather than replaces: setting the same name twice keeps both pairs in call order, and no
// call removes one. Names and values are checked only for NULL and UTF-8, so an empty name is
// accepted.
QUARN_EXPORT QuarnStatus quarn_session_config_set_custom_header(QuarnSessionConfigHandle* config,
                                                                const char* name,
                                                                const char* value) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(std::string n, required_c_string_arg(name, "header name"));
    QUARN_ASSIGN_OR_RETURN(std::string v, required_c_string_arg(value, "header value"));
    c.custom_headers.emplace_back(std::move(n), std::move(v));
    return ok();
  });
}

// The whole proxy record is replaced, so a username, password or bypass list passed as NULL
// becomes absent even if an earlier call set it. bypass_hosts is stored as the caller's raw text.
QUARN_EXPORT QuarnStatus quarn_session_config_set_proxy(QuarnSessionConfigHandle* config,
                                                        const char* url, const char* username,
                                                        const char* password,
                                                        const char* bypass_hosts) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    ProxyOptions proxy;
    QUARN_ASSIGN_OR_RETURN(proxy.url, required_c_string_arg(url, "proxy url"));
    QUARN_ASSIGN_OR_RETURN(proxy.username, optional_c_string_arg(username, "proxy username"));
    QUARN_ASSIGN_OR_RETURN(proxy.password, optional_c_string_arg(password, "proxy password"));
    QUARN_ASSIGN_OR_RETURN(proxy.bypass_hosts,
                           optional_c_string_arg(bypass_hosts, "proxy bypass_hosts"));
    c.proxy = std::move(proxy);
    return ok();
  });
}

// A NULL pem is refused even with pem_len 0, although copy_bytes alone would accept it; a non-NULL
// pem with length 0 stores an empty text. The bytes are not parsed as PEM here.
QUARN_EXPORT QuarnStatus quarn_session_config_set_tls_trusted_certs(
    QuarnSessionConfigHandle* config, const uint8_t* pem, size_t pem_len) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    if (pem == nullptr) {
      QuarnError e = QuarnError::invalid_argument();
      e.message = "trusted certs pem must not be null";
      return fail(std::move(e));
    }
    c.tls_trusted_certs_pem = copy_bytes(pem, pem_len);
    return ok();
  });
}

// Both buffers must be non-NULL and non-empty; the certificate is checked first, so when both are
// bad the error is about the cert. Neither buffer is parsed here, nor is the key matched to the
// certificate; each replaces its earlier value.
QUARN_EXPORT QuarnStatus quarn_session_config_set_tls_client_certificate(
    QuarnSessionConfigHandle* config, const uint8_t* cert_pem, size_t cert_len,
    const uint8_t* key_pem, size_t key_len) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QuarnError e = QuarnError::invalid_argument();
    if (cert_pem == nullptr || cert_len == 0) {
      e.message = "mTLS client cert must be a non-empty PEM buffer";
      return fail(std::move(e));
    }
    if (key_pem == nullptr || key_len == 0) {
      e.message = "mTLS client key must be a non-empty PEM buffer";
      return fail(std::move(e));
    }
    c.tls_client_cert_pem = copy_bytes(cert_pem, cert_len);
    c.tls_client_key_pem = copy_bytes(key_pem, key_len);
    return ok();
  });
}

// Flags like this one cannot fail on their arguments: the call fails only on a NULL handle, and
// the value replaces any earlier one.
QUARN_EXPORT QuarnStatus quarn_session_config_set_tls_allow_self_signed(
    QuarnSessionConfigHandle* config, bool allow) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    c.tls_allow_self_signed = allow;
    return ok();
  });
}

QUARN_EXPORT QuarnStatus quarn_session_config_set_tls_skip_hostname_verification(
    QuarnSessionConfigHandle* config, bool skip) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    c.tls_skip_hostname_verification = skip;
    return ok();
  });
}

// 0 resets the timeout to none rather than making it zero-length; any other value is taken as
// milliseconds, so 30000 stores 30 s.
QUARN_EXPORT QuarnStatus quarn_session_config_set_request_timeout(
    QuarnSessionConfigHandle* config, uint64_t timeout_ms) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    if (timeout_ms == 0) {
      c.request_timeout.reset();
    } else {
      c.request_timeout = milliseconds(timeout_ms);
    }
    return ok();
  });
}

// min_wait_ms 0 is the only refusal. A max below the min is raised to it with a warning, so min
// 200 and max 50 store 200 for both. An overall bound below the min only warns and is stored as
// given. The record is rebuilt from a fresh RetryBounds, so overall 0 leaves that bound at its
// default, and values from an earlier call are not kept. max_retries 4294967295 is stored as
// 4294967294.
QUARN_EXPORT QuarnStatus quarn_session_config_set_retry_config(QuarnSessionConfigHandle* config,
                                                               uint64_t min_wait_ms,
                                                               uint64_t max_wait_ms,
                                                               uint32_t max_retries,
                                                               uint64_t overall_timeout_ms) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    if (min_wait_ms == 0) {
      QuarnError e = QuarnError::invalid_argument();
      e.message = "retry min_wait_ms must be > 0";
      return fail(std::move(e));
    }
    if (max_wait_ms < min_wait_ms) {
      QUARN_LOG_FIELDS(logging::Level::Warn, "c_abi",
                       "retry max_wait_ms is below min_wait_ms; raising max_wait_ms to "
                       "min_wait_ms (a backoff bound is a tuning hint, not a hard failure)",
                       {logging::field("min_wait_ms", min_wait_ms),
                        logging::field("max_wait_ms", max_wait_ms)});
    }
    if (overall_timeout_ms != 0 && overall_timeout_ms < min_wait_ms) {
      QUARN_LOG_FIELDS(logging::Level::Warn, "c_abi",
                       "retry overall_timeout_ms is below min_wait_ms; the retry budget is "
                       "exhausted before the first backoff, so no retries will run",
                       {logging::field("overall_timeout_ms", overall_timeout_ms),
                        logging::field("min_wait_ms", min_wait_ms),
                        logging::field("max_retries", max_retries)});
    }
    RetryBounds retry;
    retry.min_wait = milliseconds(min_wait_ms);
    retry.max_wait = milliseconds(std::max(max_wait_ms, min_wait_ms));
    if (overall_timeout_ms != 0) retry.overall_timeout = milliseconds(overall_timeout_ms);
    retry.max_retries = std::min(max_retries, kMaxRetriesCap);
    c.retry = retry;
    return ok();
  });
}

// batch_size, flush_interval_ms and close_flush_timeout_ms must be nonzero, checked in that order,
// even when enabled is false; max_retries and retry_delay_ms may be 0. Only these six fields of
// c.telemetry are written, so the circuit breaker settings from the other setter survive,
// whichever is called first.
QUARN_EXPORT QuarnStatus quarn_session_config_set_telemetry_config(
    QuarnSessionConfigHandle* config, bool enabled, uint64_t batch_size,
    uint64_t flush_interval_ms, uint32_t max_retries, uint64_t retry_delay_ms,
    uint64_t close_flush_timeout_ms) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QuarnError e = QuarnError::invalid_argument();
    if (batch_size == 0) {
      e.message = "telemetry batch_size must be > 0";
      return fail(std::move(e));
    }
    if (flush_interval_ms == 0) {
      e.message = "telemetry flush_interval_ms must be > 0";
      return fail(std::move(e));
    }
    if (close_flush_timeout_ms == 0) {
      e.message = "telemetry close_flush_timeout_ms must be > 0";
      return fail(std::move(e));
    }
    c.telemetry.enabled = enabled;
    c.telemetry.batch_size = batch_size;
    c.telemetry.flush_interval = milliseconds(flush_interval_ms);
    c.telemetry.max_retries = max_retries;
    c.telemetry.retry_delay = milliseconds(retry_delay_ms);
    c.telemetry.close_flush_timeout = milliseconds(close_flush_timeout_ms);
    return ok();
  });
}

// threshold and timeout_ms are checked only when enabled; with it off, zeros pass and are stored
// as given. The telemetry fields of set_telemetry_config are left untouched.
QUARN_EXPORT QuarnStatus quarn_session_config_set_telemetry_circuit_breaker_config(
    QuarnSessionConfigHandle* config, bool enabled, uint32_t threshold, uint64_t timeout_ms) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QuarnError e = QuarnError::invalid_argument();
    if (enabled && threshold == 0) {
      e.message = "telemetry circuit breaker threshold must be > 0 when enabled";
      return fail(std::move(e));
    }
    if (enabled && timeout_ms == 0) {
      e.message = "telemetry circuit breaker timeout_ms must be > 0 when enabled";
      return fail(std::move(e));
    }
    c.telemetry.circuit_breaker_enabled = enabled;
    c.telemetry.circuit_breaker_threshold = threshold;
    c.telemetry.circuit_breaker_timeout = milliseconds(timeout_ms);
    return ok();
  });
}

// The one setter whose outcome comes from the record itself: client_conf.set's Status is returned
// as the call's, and with_config records a failure like an argument error.
QUARN_EXPORT QuarnStatus quarn_session_config_set_client_conf(QuarnSessionConfigHandle* config,
                                                              const char* key,
                                                              const char* value) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(std::string k, required_c_string_arg(key, "client_conf key"));
    QUARN_ASSIGN_OR_RETURN(std::string v, required_c_string_arg(value, "client_conf value"));
    return c.client_conf.set(k, v);
  });
}

// insert_or_assign keeps one value per key, so a repeated key replaces the earlier value, unlike
// custom headers, which accumulate. Keys are not checked beyond NULL and UTF-8.
QUARN_EXPORT QuarnStatus quarn_session_config_set_session_conf(QuarnSessionConfigHandle* config,
                                                               const char* key,
                                                               const char* value) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    QUARN_ASSIGN_OR_RETURN(std::string k, required_c_string_arg(key, "session_conf key"));
    QUARN_ASSIGN_OR_RETURN(std::string v, required_c_string_arg(value, "session_conf value"));
    c.session_conf.insert_or_assign(std::move(k), std::move(v));
    return ok();
  });
}

// Every argument is optional. The call replaces the whole set, so a field passed as NULL becomes
// absent even if an earlier call gave it a value, and the first bad argument in the checking order
// is the one named.
QUARN_EXPORT QuarnStatus quarn_session_config_set_driver_system_configuration(
    QuarnSessionConfigHandle* config, const char* driver_name, const char* driver_version,
    const char* runtime_name, const char* runtime_version, const char* runtime_vendor,
    const char* os_name, const char* os_version, const char* os_arch,
    const char* client_app_name, const char* locale_name, const char* char_set_encoding,
    const char* process_name) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    // Checked in the order of the telemetry record, driver_name after os_arch.
    DriverSystemValues v;
    QUARN_ASSIGN_OR_RETURN(v.driver_version,
                           optional_c_string_arg(driver_version, "driver_version"));
    QUARN_ASSIGN_OR_RETURN(v.runtime_name, optional_c_string_arg(runtime_name, "runtime_name"));
    QUARN_ASSIGN_OR_RETURN(v.runtime_version,
                           optional_c_string_arg(runtime_version, "runtime_version"));
    QUARN_ASSIGN_OR_RETURN(v.runtime_vendor,
                           optional_c_string_arg(runtime_vendor, "runtime_vendor"));
    QUARN_ASSIGN_OR_RETURN(v.os_name, optional_c_string_arg(os_name, "os_name"));
    QUARN_ASSIGN_OR_RETURN(v.os_version, optional_c_string_arg(os_version, "os_version"));
    QUARN_ASSIGN_OR_RETURN(v.os_arch, optional_c_string_arg(os_arch, "os_arch"));
    QUARN_ASSIGN_OR_RETURN(v.driver_name, optional_c_string_arg(driver_name, "driver_name"));
    QUARN_ASSIGN_OR_RETURN(v.client_app_name,
                           optional_c_string_arg(client_app_name, "client_app_name"));
    QUARN_ASSIGN_OR_RETURN(v.locale_name, optional_c_string_arg(locale_name, "locale_name"));
    QUARN_ASSIGN_OR_RETURN(v.char_set_encoding,
                           optional_c_string_arg(char_set_encoding, "char_set_encoding"));
    QUARN_ASSIGN_OR_RETURN(v.process_name, optional_c_string_arg(process_name, "process_name"));
    c.driver_system_configuration = std::move(v);
    return ok();
  });
}

// Stored as given, replacing any earlier value; as with the TLS flags, only a NULL handle makes
// this call fail.
QUARN_EXPORT QuarnStatus quarn_session_config_set_ignore_transactions(
    QuarnSessionConfigHandle* config, bool ignore) {
  return with_config(config, [&](SessionConfig& c) -> Status {
    c.ignore_transactions = ignore;
    return ok();
  });
}

}  // extern "C"
