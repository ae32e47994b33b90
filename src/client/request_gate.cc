#include "client/request_gate.h"

#include <algorithm>

namespace quarn::client {

namespace {

// The innermost send scope held on this thread; null outside curl calls. A
// raw pointer, constant-initialised: it has no destructor, so it stays
// readable while the thread's thread-local objects are destroyed at its end
// (or before the exit handlers of the process run on it).
constinit thread_local RequestGate::SendScope* t_scope = nullptr;

}  // namespace

RequestGate::SendScope::SendScope() noexcept : outer_(t_scope) { t_scope = this; }

RequestGate::SendScope::~SendScope() {
  t_scope = outer_;
  for (RequestGate* gate : admitted_) gate->sent();
}

bool RequestGate::SendScope::active() noexcept { return t_scope != nullptr; }

bool RequestGate::admit() noexcept {
  SendScope* const scope = t_scope;
  // Without a scope nothing would ever mark the request as written, and a
  // close would wait for it forever: it stays off the wire instead.
  if (!scope) return false;
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  try {
    scope->admitted_.push_back(this);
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

bool RequestGate::admitted_here() const noexcept {
  for (const SendScope* scope = t_scope; scope; scope = scope->outer_) {
    if (std::find(scope->admitted_.begin(), scope->admitted_.end(), this) != scope->admitted_.end()) return true;
  }
  return false;
}

void RequestGate::close() noexcept {
  std::unique_lock lock(mu_);
  closed_.store(true, std::memory_order_release);
  // Inside the curl call that admitted one of this gate's requests the wait
  // would never end; that request is written before this thread leaves curl.
  if (admitted_here()) return;
  all_sent_.wait(lock, [this] { return sending_ == 0; });
}

QuarnError RequestGate::refused_error() {
  QuarnError e = QuarnError::cancelled();
  e.message = "Request not sent: its result was closed";
  return e;
}

}  // namespace quarn::client
