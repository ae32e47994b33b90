// RequestGate: lets the requests of one result onto the wire until whoever
// owns the result closes it.
//
// A request carries its result's gate in HttpRequest::gate. The gate is
// looked at twice: by the HTTP client before each attempt and each backoff
// pause (a closed gate ends the call at once, without an event), and by the
// transfer right before curl writes the request, in curl's pre-request
// callback (after the connection is set up, before its first byte). A
// request that passes that last look counts as being sent until the curl
// call that runs the callback returns on its thread; curl writes the request
// within that call. close() waits for those, so from its return on no
// request carrying the gate leaves the process: the requests that passed are
// out, every later one is refused by the callback and fails as cancelled.
//
// The end of "the curl call" is marked by a SendScope, which the curl driver
// holds around every call into curl that may write a request. It is the one
// place that ends sends: admit() records the gate in the scope active on its
// thread, and the scope's end marks what it recorded as written. A request
// whose pre-request callback runs with no scope active is refused (it fails
// at once, never hangs a later close), so a call into curl that lacks its
// scope shows in the first request it would send.
//
// Thread safety: every member may be called from any thread. close() blocks
// only while a request that passed the callback is being written, which is
// the rest of one curl call on a driver thread; called from that same thread
// (inside curl) it does not wait. Requests without a gate cost a null check
// besides the look at the scope. Nothing here keeps thread-local state that has a destructor (the
// only one is a raw pointer to the active scope), so a call made while its
// thread's thread-local objects are being destroyed, as at process exit,
// reads no destroyed storage.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "quarn_error.h"

namespace quarn::client {

class RequestGate {
 public:
  RequestGate() = default;
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Held on the stack of the thread that calls into curl, for exactly that
  // call: every gate admitted on the thread while it is the innermost scope
  // is recorded in it, and its destructor marks those requests as written
  // (curl has returned, so they are). Scopes nest; the innermost records.
  // The gates it records must outlive it: each belongs to a request of a
  // transfer the driver holds until the call has returned.
  class SendScope {
   public:
    SendScope() noexcept;
    ~SendScope();
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;

    // A scope is held on this thread.
    static bool active() noexcept;

   private:
    friend class RequestGate;
    SendScope* const outer_;
    // Gates admitted in this scope, one entry per admitted request.
    std::vector<RequestGate*> admitted_;
  };

  // No request carrying the gate is written from the return on. Idempotent.
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // For the transfer's pre-request callback, on the thread that runs curl:
  // true when the request may be written; it then counts as being sent until
  // the scope active on this thread ends. False once the gate is closed, and
  // false when no scope is active (the request cannot be counted).
  bool admit() noexcept;

  // The error of a request the gate kept off the wire (Cancelled).
  static QuarnError refused_error();

 private:
  void sent() noexcept;
  // This thread is inside a curl call whose scope admitted one of the
  // gate's requests.
  bool admitted_here() const noexcept;

  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable all_sent_;
  // Requests admitted and not yet written; guarded by mu_.
  std::uint32_t sending_ = 0;
};

}  // namespace quarn::client
