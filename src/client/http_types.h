// Request and response values of the shared HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::client {

class RequestGate;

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
  // The request trades a credential for a token (a client secret, an
  // assertion, a code and its verifier, a refresh or a foreign token,
  // wherever in the request it sits). Such a request never follows a
  // redirect to another origin: the exchange fails instead (RedirectFsm).
  bool credential_request = false;
  // Memory the response body may be received into: only its capacity is
  // used (a caller that reads many bodies of a size hands back one it is done
  // with), its contents are dropped. Never sent.
  std::string body_storage{};
  // Progress check: a transfer that receives no byte for this long fails as
  // timed out (waiting for the response included), long before the whole
  // request's time limit. Zero: no check.
  std::chrono::seconds stall_timeout{0};
  // The gate of the result the request is for (client/request_gate.h): once
  // it is closed, no attempt of the request goes on the wire. Null: none.
  std::shared_ptr<RequestGate> gate{};
};

// The header fields of a response, in arrival order, duplicates kept. All
// names and values share one buffer: a response's dozen headers cost one
// allocation instead of one or two each. Built by one thread, then read-only.
class HttpResponseHeaders {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  // Forward iteration yielding (name, value) views into the buffer; they stay
  // valid until the headers change or go.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HttpResponseHeaders::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const noexcept;
    const_iterator& operator++() noexcept;
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class HttpResponseHeaders;
    explicit const_iterator(const char* at) : at_(at) {}
    const char* at_ = nullptr;
  };

  HttpResponseHeaders() = default;
  HttpResponseHeaders(const HttpHeaders& headers) { *this = headers; }
  HttpResponseHeaders& operator=(const HttpHeaders& headers);

  void add(std::string_view name, std::string_view value);
  void clear() noexcept {
    data_.clear();
    count_ = 0;
  }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const_iterator begin() const noexcept { return const_iterator(data_.data()); }
  const_iterator end() const noexcept { return const_iterator(data_.data() + data_.size()); }

  // First value of `name`, compared without regard to ASCII case.
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  // Per header: the name's length and the value's length (4 bytes each, host
  // order), then the name and the value.
  std::string data_;
  std::size_t count_ = 0;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpResponseHeaders headers;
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
  bool is_redirect_refused = false;  // a redirect the request may not follow; `text` names it
  // The transport's own code (a CURLcode), for diagnostics.
  int code = 0;
};

}  // namespace quarn::client
