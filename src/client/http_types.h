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
  std::string url{};
  HttpHeaders headers{};
  std::optional<std::string> body{};
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  // The whole (gzip-decoded) body. Owned by the response so that readers can
  // wrap it in an Arrow buffer without a copy. For a status outside 200-299
  // at most 1 MiB is kept (the rest is never read).
  std::string body;

  // First value of a header, name compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// One failed send of the transport: no HTTP response (or a 2xx response
// whose body could not be read completely).
struct TransportError {
  // Short text of the failure, e.g. "error sending request for url
  // (http://h/p): Couldn't connect to server". URLs carry no query.
  std::string text{};
  // Texts of the underlying causes, outermost first.
  std::vector<std::string> causes{};
  // Classifications (several may hold).
  bool is_timeout = false;  // the transport's own timer or an OS time-out
  bool is_connect = false;  // the connection (TCP, TLS, proxy) was never established
  bool is_send = false;     // the request could not be sent or the peer dropped it unanswered
  // The transport's own code (a CURLcode), for diagnostics.
  int code = 0;
};

}  // namespace quarn::client
