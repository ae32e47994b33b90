// RequestGate: lets the requests of one result onto the wire until whoever
// owns the result closes it.
//
// A request carries its result's gate in HttpRequest::gate. The gate is
// looked at twice: by the HTTP client before each attempt and each backoff
// pause (a closed gate ends the call at once, without an event), and by the
// transfer right before curl writes the request, in curl's pre-request
// callback (after the connection is set up, before its first byte). A
// request that passes that last look counts as being sent until the curl
// call that runs the callback returns on its thread (the driver then calls
// end_sends_on_this_thread); curl writes the request within that call.
// close() waits for those, so from its return on no request carrying the
// gate leaves the process: the requests that passed are out, every later one
// is refused by the callback and fails as cancelled.
//
// Thread safety: every member may be called from any thread. close() blocks
// only while a request that passed the callback is being written, which is
// the rest of one curl call on a driver thread; called from that same thread
// (inside curl) it does not wait. Requests without a gate cost one null
// check.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "quarn_error.h"

namespace quarn::client {

class RequestGate {
 public:
  RequestGate() = default;
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // No request carrying the gate is written from the return on. Idempotent.
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // For the transfer's pre-request callback, on the thread that runs curl:
  // true when the request may be written; it then counts as being sent until
  // end_sends_on_this_thread. False once the gate is closed.
  bool admit() noexcept;

  // For the curl driver, after each call into curl that may write requests:
  // the requests admitted on this thread during that call are written.
  // Costs one thread-local look when none was admitted.
  static void end_sends_on_this_thread() noexcept;

  // The error of a request the gate kept off the wire (Cancelled).
  static QuarnError refused_error();

 private:
  void sent() noexcept;

  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable all_sent_;
  // Requests admitted and not yet written; guarded by mu_.
  std::uint32_t sending_ = 0;
};

}  // namespace quarn::client
