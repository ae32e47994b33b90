// Shared pieces of the OAuth provider tests: an HTTP client with instant
// retries, a JSON token answer, and decoding of form bodies and JWT pieces.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "auth/oauth/wire.h"
#include "client/http.h"
#include "support/http_test_server.h"

namespace quarn::testing {

inline client::RetryConfigMap instant_retries(std::uint32_t max_retries = 2) {
  client::RetryConfig c;
  c.min_wait = std::chrono::seconds(0);
  c.max_wait = std::chrono::seconds(0);
  c.overall_timeout = std::chrono::seconds(30);
  c.max_retries = max_retries;
  return {{client::RetryCategory::Vesk, c},
          {client::RetryCategory::SkyHaul, c},
          {client::RetryCategory::Auth, c},
          {client::RetryCategory::Telemetry, c}};
}

inline std::shared_ptr<client::VantrelHttpClient> oauth_test_client(
    client::HttpClientConfig config = {}) {
  auto client = client::VantrelHttpClient::create(std::move(config), instant_retries());
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().to_string());
  return client ? *client : nullptr;
}

inline Reply json_reply(std::string body, unsigned status = 200) {
  return Reply{.status = status,
               .headers = {{"Content-Type", "application/json"}},
               .body = std::move(body)};
}

inline std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The fields of a form body in order, as "k=v" pairs decoded.
inline std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

inline std::optional<std::string> form_value(std::string_view body, std::string_view key) {
  for (auto& [k, v] : form_fields(body)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// A JWT whose payload is `payload_json` (header and signature are dummies).
inline std::string unsigned_jwt(std::string_view payload_json) {
  return auth::oauth::base64url_encode(R"({"alg":"none"})") + "." +
         auth::oauth::base64url_encode(payload_json) + ".sig";
}

}  // namespace quarn::testing
