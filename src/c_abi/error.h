// Status codes and the per-thread last error of the C interface.
//
// Every export reports its outcome as a QuarnStatus (0, or the position of
// the failure's ErrorKind plus one) and, on failure, as the calling thread's
// last error, which the caller reads with quarn_get_last_error. The record is
// per thread: no lock, no sharing; work done on the runtime's threads is
// recorded by the thread that called the export. It outlives the thread's
// own thread_local objects, so a call made from an exit handler or a global
// object's destructor on the exiting thread records and reads it safely.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quarn/quarn.h"
#include "quarn_error.h"

namespace quarn::c_abi {

// The status of an error: its kind's position plus one.
QuarnStatus status_of(ErrorKind kind) noexcept;

// Empties the calling thread's record.
void clear_last_error() noexcept;
// Replaces the calling thread's record with the error's description; the
// error stays the caller's.
void set_last_error(const QuarnError& error) noexcept;
void store_last_error(QuarnError error) noexcept;
QuarnStatus store_last_error_status(QuarnError error) noexcept;
// Records an InvalidArgument error with `message`; returns 1.
QuarnStatus invalid_argument_status(std::string message) noexcept;

// The form of every text handed to C: each NUL character becomes '?', so a
// text is never cut short.
std::string message_to_c_string(std::string_view text);

// Records an exception that reached the boundary as Internal "panic in quarn
// C ABI: <text>" and logs it; returns 10. `text` is the exception's what(),
// or "<non-string panic payload>" for anything else.
QuarnStatus panic_to_last_error(std::string_view text) noexcept;
QuarnStatus panic_to_last_error(const std::exception_ptr& fault) noexcept;

// True once the process has begun to end: the library's own exit handler
// has started (those registered after the library's first call have run).
// From then on the C interface runs nothing: every call fails at once, and
// nothing a call would close or free is destroyed. Defined with the runtime
// (bridge.cc).
bool process_ending() noexcept;
// The Internal error "the process is ending: ..." of a call refused, or
// given up, because the process is ending.
QuarnError process_ending_error() noexcept;
// Records process_ending_error(); returns 10.
QuarnStatus process_ending_status() noexcept;

// Makes the process-wide objects the runtime's workers use and then
// registers the library's exit hook (bridge.cc), once per process; a child
// made by fork inherits both. Every export takes this step at its door, so
// the hook comes with the library's first call, whatever that call is: exit
// handlers registered after it run before the hook and are served. Once
// done, a call pays one load of a guard. Throws what making the objects
// throws, or when the hook cannot be registered; a later call tries again.
void prepare_first_call();
// prepare_first_call for the exports that leave the last error as it is
// (reading it, freeing a configuration): a failure is left for the next
// call to report. Does nothing once the process is ending.
void prepare_first_call_quietly() noexcept;
// Records why prepare_first_call failed (Internal, "failed to prepare the
// quarn C interface runtime: ..."); returns 10.
QuarnStatus preparation_failed_status(const std::exception_ptr& fault) noexcept;

namespace detail {

// The door of every export, in this order: a call made once the process is
// ending is refused with the "process is ending" error; the first call
// prepares the library; `body` runs, and an exception that escapes it
// becomes panic_to_last_error. A call that does not reach `body` runs
// `not_run` (noexcept) and returns `on_fault`.
template <class R, class NotRun, class F>
R door(R on_fault, NotRun&& not_run, F&& body) noexcept {
  static_assert(std::is_nothrow_invocable_v<NotRun&>);
  if (process_ending()) {
    process_ending_status();
    not_run();
    return on_fault;
  }
  try {
    prepare_first_call();
  } catch (...) {
    preparation_failed_status(std::current_exception());
    not_run();
    return on_fault;
  }
  try {
    return body();
  } catch (...) {
    panic_to_last_error(std::current_exception());
    return on_fault;
  }
}

struct RunsNothing {
  void operator()() const noexcept {}
};

}  // namespace detail

// The door of an export that takes no handle over: runs `body` as
// detail::door does, returning `on_fault` (status 10 for the
// status-returning exports) when the process is ending, when the library
// could not be prepared, or when an exception escapes `body`.
template <class R, class F>
R guarded_or(R on_fault, F&& body) noexcept {
  return detail::door<R>(on_fault, detail::RunsNothing{}, std::forward<F>(body));
}

template <class F>
QuarnStatus guarded(F&& body) noexcept {
  return guarded_or<QuarnStatus>(QUARN_STATUS_INTERNAL, std::forward<F>(body));
}

}  // namespace quarn::c_abi
