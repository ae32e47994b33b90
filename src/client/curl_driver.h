// The curl multi driver on Asio: one curl multi handle per execution
// context (a context service makes it on first use), run on a strand of that
// context, with curl's sockets in an epoll set of its own that the
// context's reactor watches and curl's timer on an Asio timer; the gate
// that delivers each transfer's completion to its awaiting coroutine (or
// destroys it unrun when the context shuts down); the process-wide registry
// of curl's connection sockets, closed only once no driver watches them.
//
// Thread safety: `start_transfer` may be called from any thread, for any
// number of transfers at once; a driver's own state is touched only on its
// strand. curl's socket callbacks (on_sockopt, on_close_socket) may run on
// any thread. Fork: a child process makes its own drivers and never drives
// the parent's multi handles or sockets (process_generation).
//
// Every call into curl that may write a request (adding a transfer, a
// socket action) is made inside a RequestGate::SendScope, which marks the
// requests admitted during the call as written once it has returned; a
// request curl would write outside one is refused.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <curl/curl.h>

#include "client/http_transport.h"
#include "client/transfer.h"

namespace quarn::client::detail {

// Which process this is: 0 in the first, one more in each child after
// fork. Cheaper than getpid() on every request.
inline std::uint64_t process_generation() {
  static std::atomic<std::uint64_t> generation{0};
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

// curl's process-wide set-up, done once.
void global_init();

// Per execution context: the handlers of the transfers started from it. When
// the context shuts down, the handlers are destroyed (never invoked) and the
// transfers cancelled, so a late completion never posts to a destroyed
// context.
struct Gate {
  std::mutex mu;
  bool closed = false;  // guarded by mu
  // Transfers whose handler is pending, linked through their gate_prev and
  // gate_next; each keeps itself alive (gate_self) while it is linked. An
  // intrusive list: linking costs no allocation per request. Guarded by mu.
  Transfer* live = nullptr;
  void link(std::shared_ptr<Transfer> t);
  // Takes `t` out of the list; returns its self-reference, to be let go of
  // outside the lock.
  std::shared_ptr<Transfer> unlink(Transfer& t);
  void close();
};

inline void Gate::link(std::shared_ptr<Transfer> t) {
  Transfer& node = *t;
  node.gate_self = std::move(t);
  node.gate_prev = nullptr;
  node.gate_next = live;
  if (live) live->gate_prev = &node;
  live = &node;
}

inline std::shared_ptr<Transfer> Gate::unlink(Transfer& t) {
  if (t.gate_prev) t.gate_prev->gate_next = t.gate_next;
  else live = t.gate_next;
  if (t.gate_next) t.gate_next->gate_prev = t.gate_prev;
  t.gate_prev = t.gate_next = nullptr;
  return std::move(t.gate_self);
}

// curl's socket callbacks of every easy handle: connection sockets are
// known to the drivers from opening (CURLOPT_SOCKOPTFUNCTION) to closing
// (CURLOPT_CLOSESOCKETFUNCTION).
int on_sockopt(void*, curl_socket_t fd, curlsocktype purpose);
int on_close_socket(void*, curl_socket_t fd);

// Starts `t` on the driver of `ex`'s context; `h` is completed exactly once on its
// executor (or destroyed unrun when that executor's context shuts down).
void start_transfer(std::shared_ptr<Transfer> t, boost::asio::any_io_executor ex, Handler h);

template <class Token>
auto async_transfer(std::shared_ptr<Transfer> t, boost::asio::any_io_executor ex, Token&& token) {
  return boost::asio::async_initiate<Token, void(TransportOutcome)>(
      [](auto handler, std::shared_ptr<Transfer> t, boost::asio::any_io_executor ex) {
        boost::asio::any_io_executor handler_ex(boost::asio::get_associated_executor(handler, ex));
        start_transfer(std::move(t), std::move(handler_ex), Handler(std::move(handler)));
      },
      token, std::move(t), std::move(ex));
}

}  // namespace quarn::client::detail
