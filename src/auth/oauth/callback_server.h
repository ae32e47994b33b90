// The loopback listener that receives the browser's redirect at the end of a
// browser sign-in: binds the first free candidate port on 127.0.0.1, serves
// each connection in its own coroutine until one carries an outcome ("code"
// or "error") with the sign-in's own "state", answers it with a small fixed
// page, and hands the outcome to the waiting sign-in over a one-shot
// channel. The first outcome ends the listener: the listening socket and
// every other open connection are closed.
//
// Only the request line is read. Each connection gets one read, bounded by a
// read time limit (10 s by default); connections are served side by side, so
// one that sends nothing (a browser's speculative connection, another local
// process) holds only itself and never delays the redirect. At most
// kCallbackMaxOpenConnections are open at once; further ones wait in the
// listen backlog until one ends. Requests without "code" or "state" (a
// browser's icon request) are closed unanswered and listening goes on. A
// request with "code" or "error" whose state is not the expected one
// (another local process, or a page in the browser, sending to the
// well-known ports) gets the error page and listening goes on: only the
// authorization server knows the state, so only its redirect can end the
// sign-in, and a stray request cannot end it early.
//
// Thread safety: a `CallbackServer` is used by one coroutine at a time. Its
// listener and connection coroutines run on a strand of the executor it was
// created with, so the server works on multi-threaded runtimes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "logging/span.h"
#include "quarn_error.h"

namespace quarn::auth::oauth {

struct CallbackSuccess {
  std::string code;
  std::string state;
  bool operator==(const CallbackSuccess&) const = default;
};

struct CallbackFailure {
  std::string error;
  std::optional<std::string> error_description;
  // The redirect's "state"; the listener hands on only redirects whose state
  // is the expected one.
  std::optional<std::string> state;
  bool operator==(const CallbackFailure&) const = default;
};

// What one redirect brought. All texts are percent-decoded.
using CallbackResult = std::variant<CallbackSuccess, CallbackFailure>;

// --- Request handling without I/O ------------------------------------------

// '+' is a space and "%XX" (hex, either case) the byte XX; any other '%'
// fails the whole decode. Decoded bytes that are not UTF-8 are replaced by
// U+FFFD.
std::optional<std::string> url_decode(std::string_view text);

// Pieces split at '&' (empty ones too), each at its first '=' (no '=': empty
// value); key and value decoded on their own, kept as they are when their
// decode fails; a later key replaces an earlier one.
std::map<std::string, std::string> parse_callback_query(std::string_view query);

inline constexpr std::string_view kCallbackSuccessPage =
    "<!DOCTYPE html>\n<html>\n<head><title>Authentication Successful</title></head>\n<body>\n"
    "<h1>Authentication Successful</h1>\n<p>You can close this tab and return to your "
    "application.</p>\n</body>\n</html>";
inline constexpr std::string_view kCallbackErrorPage =
    "<!DOCTYPE html>\n<html>\n<head><title>Authentication Error</title></head>\n<body>\n"
    "<h1>Authentication Error</h1>\n<p>An error occurred during authentication. You can close "
    "this tab and try again.</p>\n</body>\n</html>";

// The whole HTTP/1.1 response: status line, Content-Type text/html UTF-8,
// Content-Length, "Connection: close", blank line, body.
std::string callback_response(std::uint16_t status, std::string_view body);

// What the listener does with the bytes of one read: the response to write
// (a status and page, or none: the connection is closed unanswered), then
// either an outcome or, when `outcome` is empty, the failure text logged.
struct CallbackRequestAction {
  std::optional<std::uint16_t> response_status;
  std::optional<CallbackResult> outcome;
  std::string failure;
};

// Request line = text up to the first line feed (one CR before it dropped),
// split at Unicode white space; the second piece is the target, its query
// after the first '?'. "error" wins over "code"; any method and path pass.
// A request with "error", or with "code" and "state", whose state is not
// `expected_state` byte for byte gets status 400 and no outcome (failure
// "Missing 'state' parameter in OAuth callback" for an error without one,
// "Mismatched 'state' parameter in OAuth callback" otherwise). Neither state
// appears in the failure text.
CallbackRequestAction handle_callback_request(std::string_view bytes,
                                              std::string_view expected_state);

// --- The listener ----------------------------------------------------------

// How many connections the listener serves at once.
inline constexpr std::size_t kCallbackMaxOpenConnections = 16;

struct CallbackServerOptions {
  // Bounds the one read of each connection and the write of its answer;
  // each connection has its own.
  std::chrono::nanoseconds connection_time_limit = std::chrono::seconds(10);
  // The span of the session signing in, when there is one: the listener's
  // events belong to it.
  logging::Span span;
};

namespace detail {
struct CallbackServerState;
}

class CallbackServer {
 public:
  // Binds 127.0.0.1 on the first candidate port that is not in use and
  // starts the listener on a strand of `executor`; it hands on only an
  // outcome that carries `expected_state`. Errors: InvalidArgument
  // for an empty list; Internal, under "OAuth callback server", for a bind
  // failure other than address-in-use ("Failed to bind callback server to
  // 127.0.0.1:{port}: {reason}") and for every port in use ("All candidate
  // callback ports are in use: [a, b] (last error: {reason})").
  static Result<std::unique_ptr<CallbackServer>> new_first_free(
      const boost::asio::any_io_executor& executor, const std::vector<std::uint16_t>& ports,
      std::string expected_state, CallbackServerOptions options = {});

  // Starts the listener on a bound listener (which it takes over). Fails
  // with Internal "Failed to get local address: {}" when the bound port
  // cannot be read; the listener is closed then and nothing is started.
  static Result<std::unique_ptr<CallbackServer>> from_listener(
      boost::asio::ip::tcp::acceptor listener, std::string expected_state,
      CallbackServerOptions options = {});

  // Releases the server: a listener still running is stopped (asynchronously,
  // on its strand) and never sends.
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits at most `timeout` for the outcome; requests with another state do
  // not end the wait. Once per server; a second call
  // fails with "Callback receiver already consumed". A listener that ended
  // without an outcome gives "Callback channel closed unexpectedly"; the time
  // limit "OAuth callback timeout after {whole seconds} seconds. No response
  // received from browser." under "OAuth callback server". All Internal.
  // Terminal cancellation of the awaiting coroutine ends the wait with
  // Cancelled; the listener keeps running until stop() or release.
  boost::asio::awaitable<Result<CallbackResult>> wait_for_callback(
      std::chrono::nanoseconds timeout);

  // Stops the listener and returns once its listening socket and any open
  // connection are closed (the port is free again). Idempotent.
  boost::asio::awaitable<void> stop();

 private:
  CallbackServer(std::shared_ptr<detail::CallbackServerState> state, std::uint16_t port);

  std::shared_ptr<detail::CallbackServerState> state_;
  std::uint16_t port_;
  // True once wait_for_callback has taken the receiving end.
  bool receiver_taken_ = false;
};

}  // namespace quarn::auth::oauth
