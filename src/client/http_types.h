// Request and response values of the shared HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::client {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Patch, Delete, Head };

std::string_view to_string(HttpMethod method) noexcept;

// Header names keep the order in which they were first added; a name may
// carry several values.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What the caller asks for. The client rebuilds a fresh request from it for
// every attempt, so it lives for the whole call.
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  // The whole (gzip-decoded) body. Owned by the response so that readers can
  // wrap it in an Arrow buffer without a copy.
  std::string body;

  // First value of a header, name compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace quarn::client
