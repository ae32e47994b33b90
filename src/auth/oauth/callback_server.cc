#include "auth/oauth/callback_server.h"

#include <algorithm>
#include <iterator>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.h"
#include "util/text.h"

namespace quarn::auth::oauth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kModule = "auth::oauth::callback_server";
constexpr std::string_view kContext = "OAuth callback server";
constexpr std::size_t kReadBufferBytes = 8192;
static_assert(kCallbackSuccessPage.size() == 196 && kCallbackErrorPage.size() == 210);

QuarnError internal(std::string message) {
  QuarnError e = QuarnError::internal();
  e.message = std::move(message);
  return e;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ws = util::white_space_len(text.substr(i));
    if (ws > 0) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

std::optional<std::string> url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (text.size() - i < 3) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return util::utf8_lossy(out);
}

std::map<std::string, std::string> parse_callback_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string k = url_decode(key).value_or(std::string(key));
    std::string v = url_decode(value).value_or(std::string(value));
    out.insert_or_assign(std::move(k), std::move(v));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string callback_response(std::uint16_t status, std::string_view body) {
  const std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Unknown";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

CallbackRequestAction handle_callback_request(std::string_view bytes,
                                              std::string_view expected_state) {
  const std::string text = util::utf8_lossy(bytes);
  std::string_view line = text;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const std::vector<std::string_view> pieces = split_white_space(line);
  if (pieces.size() < 2) return {400, std::nullopt, "Invalid HTTP request format"};
  const std::string_view target = pieces[1];
  std::map<std::string, std::string> params;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    params = parse_callback_query(target.substr(q + 1));
  }
  const auto state = params.find("state");
  if (auto e = params.find("error"); e != params.end()) {
    // An error page either way, but only the authorization server's own
    // redirect (the one that knows the state) ends the sign-in.
    if (state == params.end()) {
      return {400, std::nullopt, "Missing 'state' parameter in OAuth callback"};
    }
    if (state->second != expected_state) {
      return {400, std::nullopt, "Mismatched 'state' parameter in OAuth callback"};
    }
    CallbackFailure failure{e->second, std::nullopt, state->second};
    if (auto d = params.find("error_description"); d != params.end()) {
      failure.error_description = d->second;
    }
    return {400, CallbackResult(std::move(failure)), {}};
  }
  auto code = params.find("code");
  if (code == params.end()) {
    return {std::nullopt, std::nullopt, "Missing 'code' parameter in OAuth callback"};
  }
  if (state == params.end()) {
    return {std::nullopt, std::nullopt, "Missing 'state' parameter in OAuth callback"};
  }
  if (state->second != expected_state) {
    return {400, std::nullopt, "Mismatched 'state' parameter in OAuth callback"};
  }
  return {200, CallbackResult(CallbackSuccess{code->second, state->second}), {}};
}

namespace detail {

// Shared by the owning CallbackServer, its accept loop and one coroutine per
// open connection. Everything but `channel` is touched only on `strand`.
struct CallbackServerState {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, CallbackResult)>;

  CallbackServerState(tcp::acceptor listener, std::string state, CallbackServerOptions opts)
      : strand(asio::make_strand(listener.get_executor())),
        acceptor(std::move(listener)),
        slot_free(strand),
        channel(strand, 1),
        expected_state(std::move(state)),
        options(opts) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // The open connections, each served by its own coroutine, which removes
  // its entry when done (list iterators stay valid across other removals).
  std::list<tcp::socket> connections;
  // Wakes the accept loop waiting for a connection to end while
  // kCallbackMaxOpenConnections are open.
  asio::steady_timer slot_free;
  // Carries at most one outcome; closed when the listener ends without one.
  Channel channel;
  // The only state whose redirect ends the sign-in.
  const std::string expected_state;
  CallbackServerOptions options;
  // Set by close_all: nothing is sent or logged after it, and no further
  // connection is accepted.
  bool stopped = false;
  // An outcome went into the channel.
  bool sent = false;

  void close_all() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (tcp::socket& c : connections) c.close(ignored);
    slot_free.cancel();
  }
};

}  // namespace detail

namespace {

using State = detail::CallbackServerState;

// One bounded read, then the answer. Returns the outcome, or the failure
// text to log.
asio::awaitable<std::expected<CallbackResult, std::string>> handle_connection(
    std::shared_ptr<State> state, tcp::socket& conn) {
  std::string buffer(kReadBufferBytes, '\0');
  asio::steady_timer timer(state->strand);
  timer.expires_after(state->options.connection_time_limit);
  auto read = co_await (conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() == 1) {
    co_return std::unexpected(fmt::format(
        "Failed to read callback request: no request within {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(state->options.connection_time_limit)
            .count()));
  }
  auto [read_ec, n] = std::get<0>(read);
  // A peer that closed without sending reads as nothing, not as a failure.
  if (read_ec && read_ec != asio::error::eof) {
    co_return std::unexpected("Failed to read callback request: " + read_ec.message());
  }
  buffer.resize(read_ec ? 0 : n);

  CallbackRequestAction action = handle_callback_request(buffer, state->expected_state);
  if (action.response_status) {
    const std::string response = callback_response(
        *action.response_status, *action.response_status == 200 ? kCallbackSuccessPage
                                                                : kCallbackErrorPage);
    timer.expires_after(state->options.connection_time_limit);
    auto wrote = co_await (asio::async_write(conn, asio::buffer(response),
                                             asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (wrote.index() == 1) {
      co_return std::unexpected("Failed to send HTTP response: timed out");
    }
    if (auto [ec, written] = std::get<0>(wrote); ec) {
      co_return std::unexpected("Failed to send HTTP response: " + ec.message());
    }
  }
  if (!action.outcome) co_return std::unexpected(std::move(action.failure));
  co_return std::move(*action.outcome);
}

// Serves one accepted connection (`conn` is its entry in the open list).
// The first outcome is sent and ends the listener: the listening socket and
// every other open connection are closed.
asio::awaitable<void> serve_connection(std::shared_ptr<State> state,
                                       std::list<tcp::socket>::iterator conn) {
  auto outcome = co_await handle_connection(state, *conn);
  boost::system::error_code ignored;
  conn->shutdown(tcp::socket::shutdown_both, ignored);
  conn->close(ignored);
  state->connections.erase(conn);
  state->slot_free.cancel();
  // Closed by the listener's end (stop, or another connection's outcome):
  // not a failure of this request.
  if (state->stopped) co_return;
  if (outcome) {
    state->sent = state->channel.try_send(boost::system::error_code(), std::move(*outcome));
    state->close_all();
    co_return;
  }
  QUARN_LOG_IN(state->options.span, logging::Level::Warn, kModule,
               "Failed to handle callback request: {}", internal(outcome.error()).to_string());
}

// The accept loop. Each connection is served by its own coroutine, so one
// that sends nothing holds only itself, for at most its read time limit,
// while the browser's redirect on another connection is served at once.
asio::awaitable<void> serve(std::shared_ptr<State> state) {
  for (;;) {
    // Bounds what local clients can make the listener hold; the backlog
    // keeps further connections until one ends.
    while (!state->stopped && state->connections.size() >= kCallbackMaxOpenConnections) {
      state->slot_free.expires_at(asio::steady_timer::time_point::max());
      co_await state->slot_free.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (state->stopped) break;
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (state->stopped) break;
    if (ec) {
      QUARN_LOG_IN(state->options.span, logging::Level::Error, kModule,
                   "Failed to accept connection: {}", ec.message());
      break;
    }
    state->connections.push_back(std::move(socket));
    asio::co_spawn(state->strand, serve_connection(state, std::prev(state->connections.end())),
                   asio::detached);
  }
  state->close_all();
  // The receiver learns that nothing will come; a sent value stays readable.
  if (!state->sent) state->channel.close();
}

// Waits on the listener's strand: the awaitable operators set up their
// operations in steps that must not interleave with a completion on another
// thread.
asio::awaitable<Result<CallbackResult>> race_for_outcome(std::shared_ptr<State> state,
                                                       std::chrono::nanoseconds limit,
                                                       long long whole_seconds) {
  asio::steady_timer timer(state->strand);
  timer.expires_after(limit);
  auto got = co_await (state->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 0) {
    auto [ec, result] = std::get<0>(std::move(got));
    if (!ec) co_return std::move(result);
    if (ec == asio::experimental::error::channel_closed) {
      co_return fail(internal("Callback channel closed unexpectedly"));
    }
    co_return fail(QuarnError::cancelled());
  }
  if (auto [ec] = std::get<1>(got); ec) co_return fail(QuarnError::cancelled());
  co_return fail(internal(fmt::format("OAuth callback timeout after {} seconds. No response "
                                      "received from browser.",
                                      whole_seconds))
                     .context(kContext));
}

asio::awaitable<void> close_on_strand(std::shared_ptr<State> state) {
  state->close_all();
  co_return;
}

}  // namespace

CallbackServer::CallbackServer(std::shared_ptr<detail::CallbackServerState> state,
                               std::uint16_t port)
    : state_(std::move(state)), port_(port) {}

CallbackServer::~CallbackServer() {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->close_all(); });
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::new_first_free(
    const asio::any_io_executor& executor, const std::vector<std::uint16_t>& ports,
    std::string expected_state, CallbackServerOptions options) {
  if (ports.empty()) {
    QuarnError e = QuarnError::invalid_argument();
    e.message = "CallbackServer::new_first_free requires at least one candidate port";
    return fail(std::move(e));
  }
  std::optional<std::string> last_error;
  for (std::uint16_t port : ports) {
    tcp::acceptor listener(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    listener.open(endpoint.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return from_listener(std::move(listener), std::move(expected_state), options);
    if (ec == asio::error::address_in_use) {
      QUARN_LOG_IN(options.span, logging::Level::Debug, kModule,
                   "Callback port {} is in use, trying next", port);
      last_error = ec.message();
      continue;
    }
    return fail(internal(fmt::format("Failed to bind callback server to 127.0.0.1:{}: {}", port,
                                     ec.message()))
                    .context(kContext));
  }
  return fail(internal(fmt::format("All candidate callback ports are in use: [{}]{}",
                                   fmt::join(ports, ", "),
                                   last_error ? fmt::format(" (last error: {})", *last_error)
                                              : std::string()))
                  .context(kContext));
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::from_listener(
    tcp::acceptor listener, std::string expected_state, CallbackServerOptions options) {
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    listener.close(ignored);
    return fail(internal("Failed to get local address: " + ec.message()));
  }
  auto state = std::make_shared<State>(std::move(listener), std::move(expected_state), options);
  asio::co_spawn(state->strand, serve(state), asio::detached);
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(state), local.port()));
}

asio::awaitable<Result<CallbackResult>> CallbackServer::wait_for_callback(
    std::chrono::nanoseconds timeout) {
  if (receiver_taken_) co_return fail(internal("Callback receiver already consumed"));
  receiver_taken_ = true;
  // A timer cannot hold an arbitrarily far deadline; a century is "never".
  const auto limit = std::min<std::chrono::nanoseconds>(
      std::max<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds(0)),
      std::chrono::hours(24 * 365 * 100));
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // Named: an awaitable made inside a co_await expression is not kept alive
  // safely by every compiler.
  auto racing = asio::co_spawn(state_->strand, race_for_outcome(state_, limit, whole_seconds),
                               asio::use_awaitable);
  Result<CallbackResult> out = co_await std::move(racing);
  co_return out;
}

asio::awaitable<void> CallbackServer::stop() {
  auto closing = asio::co_spawn(state_->strand, close_on_strand(state_), asio::use_awaitable);
  co_await std::move(closing);
}

}  // namespace quarn::auth::oauth
