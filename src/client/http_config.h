// Configuration records of the shared HTTP client, with diagnostic text
// forms that hide secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/retry.h"

namespace quarn::client {

// A proxy URL as diagnostic forms, log events and messages show it: a
// password written inside it ("http://user:pw@host") becomes "<redacted>".
std::string redact_proxy_url(std::string_view url);

// Diagnostic forms (secrets as "<redacted>": the proxy password, also inside
// the proxy URL; the client key; custom header values). Thread-safe; never
// parsed back.
struct ProxyConfig {
  std::optional<std::string> url{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  std::optional<std::string> bypass_hosts{};

  std::string debug_string() const;
};

struct TlsConfig {
  std::optional<bool> enabled{};
  std::optional<bool> allow_self_signed{};
  std::optional<bool> allow_hostname_mismatch{};
  std::optional<std::string> trusted_certificate_path{};
  std::optional<std::string> trusted_certificate_pem{};
  std::optional<std::string> client_cert_pem{};
  std::optional<std::string> client_key_pem{};

  std::string debug_string() const;
};

struct HttpClientConfig {
  Duration connect_timeout{std::chrono::seconds(30)};
  Duration read_timeout{std::chrono::seconds(900)};
  std::uint64_t max_connections_per_host = 100;
  std::string user_agent = "QuarnSQL/1.0.0";
  ProxyConfig proxy;
  TlsConfig tls;
  std::optional<std::string> org_id;
  std::vector<std::pair<std::string, std::string>> custom_headers;
  // The session's secrets (access token, client secrets, passphrases, proxy
  // password, client key). A server can echo a request, so
  // every text built from a server's answer shows them as "<redacted>" (see
  // VantrelHttpClient::mask_secrets). Never printed.
  std::vector<std::string> secrets;

  std::string debug_string() const;
};

}  // namespace quarn::client
