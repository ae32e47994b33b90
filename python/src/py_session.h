// The Python `Session` class: constructor keyword conversion and checks,
// authentication options, the session's runtime, and the session methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "borrow.h"
#include "config.h"
#include "runtime.h"
#include "session.h"

namespace quarn::python {

// Payload of a Python `Session`. Both parts may be used from any thread.
struct PySession {
  // Member order matters: the core session is released before the runtime
  // reference, so the core can still post the delete of an unclosed session
  // to a runtime that is alive (the reaper then lets it finish).
  struct Inner {
    RuntimeRef runtime;
    quarn::Session session;
  };

  // Dropped in a child made by fork, it touches nothing of the parent's
  // (release_parts).
  ~PySession() { release_parts(inner); }

  BorrowFlag borrow;
  // Absent once closed.
  std::optional<Inner> inner;
};

// The authentication keywords other than auth_type and access_token, after
// conversion; every one may be absent.
struct AuthKeywords {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> oauth_scopes;
  std::optional<std::string> token_url;
  std::optional<std::vector<std::uint16_t>> redirect_ports;
  std::optional<std::uint64_t> oauth_callback_timeout_secs;
  std::optional<std::string> jwt_key_file;
  std::optional<std::string> jwt_kid;
  std::optional<std::string> jwt_passphrase;
  std::optional<std::string> jwt_algorithm;
  std::optional<std::string> identity_federation_client_id;
  std::optional<std::string> azure_client_id;
  std::optional<std::string> azure_client_secret;
  std::optional<std::string> azure_tenant_id;
  std::optional<std::string> azure_workspace_resource_id;
  std::optional<bool> token_cache_enabled;
  std::optional<std::string> token_cache_passphrase;
};

// One AuthConfig from the settled auth type, or raises ValueError with the
// message naming the offending keyword.
AuthConfig build_auth_config_from_kwargs(std::string auth_type,
                                         std::optional<std::string> access_token,
                                         AuthKeywords keywords);

// The client id of the browser sign-in when the caller names none.
std::string default_u2m_client_id(std::optional<std::string> client_id);

// A real number of seconds as a duration rounded to the nearest nanosecond
// (ties to even, exact). Raises ValueError for negative, NaN, infinite and
// >= 2^64 values and for positive values that round to zero; 0 and -0.0
// give none.
std::optional<std::chrono::nanoseconds> request_timeout_from_secs(std::optional<double> secs);

void register_session(nanobind::module_& m);

}  // namespace quarn::python
