// The interface every authentication method implements for the HTTP client.
//
// Thread safety: a provider is shared by all requests of a session and must
// be safe to call from any number of threads and coroutines at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"

namespace quarn::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // Diagnostic form: the provider's name and non-secret fields; every secret
  // shows as "<redacted>".
  virtual std::string debug_string() const = 0;

  // The complete Authorization header value ("Bearer " + access token).
  // May fetch or refresh a token first; completes on the caller's executor.
  // Cancellation: honours the awaiting coroutine's cancellation slot while it
  // waits for a token; the token store is left consistent.
  virtual boost::asio::awaitable<Result<std::string>> authorization_header() = 0;

  // Headers added after Authorization on every authenticated attempt.
  virtual boost::asio::awaitable<Result<HeaderList>> extra_headers() {
    co_return HeaderList{};
  }
};

}  // namespace quarn::client
