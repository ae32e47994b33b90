#include "client/request_gate.h"

#include <algorithm>
#include <vector>

namespace quarn::client {

namespace {

// The gates whose requests this thread admitted during the curl call it is
// in. Raw pointers: each belongs to a request of a transfer that the driver
// holds until that call has returned and end_sends_on_this_thread ran.
thread_local std::vector<RequestGate*> t_admitted;

bool admitted_here(const RequestGate* gate) {
  return std::find(t_admitted.begin(), t_admitted.end(), gate) != t_admitted.end();
}

}  // namespace

bool RequestGate::admit() noexcept {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  try {
    t_admitted.push_back(this);
  } catch (...) {
    // Without room to remember it the request cannot be counted: it stays
    // off the wire, as a closed gate would keep it.
    return false;
  }
  ++sending_;
  return true;
}

void RequestGate::sent() noexcept {
  std::lock_guard lock(mu_);
  if (--sending_ == 0) all_sent_.notify_all();
}

void RequestGate::end_sends_on_this_thread() noexcept {
  if (t_admitted.empty()) return;
  std::vector<RequestGate*> admitted;
  admitted.swap(t_admitted);
  for (RequestGate* gate : admitted) gate->sent();
}

void RequestGate::close() noexcept {
  std::unique_lock lock(mu_);
  closed_.store(true, std::memory_order_release);
  // Inside the curl call that admitted one of this gate's requests the wait
  // would never end; that request is written before this thread leaves curl.
  if (admitted_here(this)) return;
  all_sent_.wait(lock, [this] { return sending_ == 0; });
}

QuarnError RequestGate::refused_error() {
  QuarnError e = QuarnError::cancelled();
  e.message = "Request not sent: its result was closed";
  return e;
}

}  // namespace quarn::client
