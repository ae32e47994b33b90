// The asynchronous runtime a Python `Session` owns, its background reaper,
// and running core operations on it with the interpreter lock released.
//
// Every function here that touches Python objects must be called with the
// interpreter lock held unless it says otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nanobind/nanobind.h>

#include "quarn_error.h"
#include "logging/span.h"
#include "runtime/runtime.h"
#include "errors.h"
#include "interpreter_gate.h"

namespace quarn::python {

namespace nb = nanobind;

// The asynchronous runtime one Python `Session` owns: an io_context served by
// worker threads named "vnx-sql-quarn". It is shared by the session and every
// object made from it (statements, results, cancellers) through
// `RuntimeRef`.
//
// Releasing the last reference never blocks the releasing thread: the
// runtime goes to a background reaper, which lets the clean-up the core
// posted (statement closes, the delete of an unclosed session) run for at
// most 2 s once the runtime has no other work, then stops it and joins its
// workers. At interpreter exit, `wait_for_reapers` holds exit up for at most
// that bound.
//
// A runtime may also never be released: its session sits in a global that
// the interpreter leaves alive, or in the frame of a daemon thread that
// finalization parked. Its workers would go on running Arrow and libcurl
// code while the process tears those libraries down, so once the
// interpreter has finalized, `stop_all_at_exit` stops every runtime of the
// process and joins its workers.
class SessionRuntime {
 public:
  static constexpr std::string_view kThreadName = "vnx-sql-quarn";

  // Starts the workers (one per hardware thread). Throws std::system_error
  // when a thread cannot be started.
  static std::shared_ptr<SessionRuntime> create();

  boost::asio::io_context::executor_type executor() noexcept { return ctx_.get_executor(); }

  // The error for a runtime used in a process other than the one that made
  // it: after fork the child has none of its worker threads, so nothing
  // handed to it would ever run. Nullopt in the owning process.
  std::optional<QuarnError> foreign_process_error() const;

  // Hands the runtime to the reaper (the shared_ptr deleter).
  static void reap(SessionRuntime* runtime) noexcept;

  // Blocks (without the interpreter lock) until every runtime handed to the
  // reaper so far has stopped, or `bound` passed.
  static void wait_for_reapers(std::chrono::milliseconds bound) noexcept;

  // For the end of the process, after the interpreter has finalized (it
  // touches no Python object): stops every runtime this process made that
  // is still referenced and joins its workers, and waits for the reapers of
  // released ones to finish their bounded drain; in all, for at most
  // kDrainBound plus kExitJoinBound. What is unfinished on a stopped runtime
  // stays suspended and is never resumed or destroyed. Runtimes inherited
  // through fork are left alone.
  static constexpr std::chrono::seconds kDrainBound{2};
  static constexpr std::chrono::seconds kExitJoinBound{2};
  static void stop_all_at_exit() noexcept;

  // True in a process other than the one that made the runtime (a child
  // made by fork), where none of its threads exist and any of its locks may
  // be held for good.
  bool foreign() const noexcept { return owner_ != ::getpid(); }

  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;

  // The span of the session this runtime serves, set once the session is
  // open (the first call wins). Every object made from the session shares
  // the runtime, so the errors their calls raise to Python are logged in
  // that session's span.
  void set_log_span(logging::Span span) noexcept { log_span_.set(std::move(span)); }
  // Counted, so it outlives a runtime released before the error is raised.
  logging::Span log_span() const noexcept { return log_span_.share(); }

 private:
  SessionRuntime() = default;
  ~SessionRuntime() = default;
  void start(std::size_t threads);
  void worker_main() noexcept;
  // Reaper body: let the runtime drain (bounded), stop, join, delete.
  void drain_and_destroy() noexcept;
  // Deletes a reaped runtime whose workers are joined.
  static void destroy_reaped(SessionRuntime* runtime) noexcept;

  boost::asio::io_context ctx_;
  // Keeps the workers' run() from returning while the session is idle;
  // released by the reaper so that run() ends once the posted clean-up is
  // done.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable workers_done_;
  // Workers whose run() has returned; guarded by mu_.
  std::size_t finished_ = 0;
  // Handed to the reaper, which alone joins the workers and deletes the
  // runtime; guarded by the registry's lock (runtime.cc).
  bool reaping_ = false;
  // The process whose threads serve the runtime.
  const pid_t owner_ = ::getpid();
  logging::SpanSlot log_span_;
};

using RuntimeRef = std::shared_ptr<SessionRuntime>;

// In a process other than the one that made `runtime` (a child made by
// fork), moves `parts` (core objects of the session the runtime serves) to
// memory that is never freed, so that nothing of them runs here: their
// destructors would post to the parent's runtime, whose threads do not exist
// in the child, or lock what one of those threads held at the fork. What is
// left in `parts` is moved-from, which every core handle makes empty, so
// destroying it touches nothing. In the owning process, does nothing.
template <class T>
void abandon_if_foreign(T& parts, const RuntimeRef& runtime) noexcept {
  if (runtime && runtime->foreign()) (void)new (std::nothrow) T(std::move(parts));
}

// Ends the life of an object's core parts (an `Inner` that holds its
// `runtime`): destroyed here in the owning process, abandoned in any other.
template <class Inner>
void release_parts(std::optional<Inner>& inner) noexcept {
  if (inner) abandon_if_foreign(*inner, inner->runtime);
  inner.reset();
}

// Every method that reaches the core through a runtime calls this first,
// before it logs or builds anything over the runtime's objects (an
// awaitable holds core parts, and destroying it unrun would post to the
// parent's runtime or lock what one of the parent's threads held at the
// fork). In a process other than the one that made `runtime`, raises its
// foreign-process error without logging it (see raise_quarn_error_unlogged);
// in the owning process, does nothing.
inline void refuse_if_foreign(const SessionRuntime& runtime) {
  if (std::optional<QuarnError> foreign = runtime.foreign_process_error()) {
    raise_quarn_error_unlogged(std::move(*foreign));
  }
}

// For a close: in a process other than the runtime's, ends the object's core
// parts (release_parts abandons them, so nothing is sent) and raises as
// refuse_if_foreign; the object is closed all the same. In the owning
// process, does nothing.
template <class Inner>
void refuse_close_if_foreign(std::optional<Inner>& inner) {
  if (!inner) return;
  std::optional<QuarnError> foreign = inner->runtime->foreign_process_error();
  if (!foreign) return;
  release_parts(inner);
  raise_quarn_error_unlogged(std::move(*foreign));
}

// Runs `task` on the runtime and blocks the calling thread, with the
// interpreter lock released, until it completes. Refuses (with an Internal
// error, never a deadlock) on a thread that itself runs an asynchronous
// runtime.
template <class T>
runtime::BlockOnResult<T> run_blocking(const RuntimeRef& runtime,
                                             boost::asio::awaitable<T> task) {
  if (std::optional<QuarnError> foreign = runtime->foreign_process_error()) {
    return std::unexpected(std::move(*foreign));
  }
  // Refused before the lock is released: a runtime thread (a log handler
  // that calls the module, say) must not give up the interpreter lock for a
  // call that cannot run.
  if (std::optional<QuarnError> refused = runtime::detail::refusal_for(runtime->executor())) {
    return std::unexpected(std::move(*refused));
  }
  InterpreterRelease unlocked;
  return runtime::block_on(runtime->executor(), std::move(task));
}

// How long the calling thread of run_interruptible waits with the
// interpreter lock released before it looks at Python's pending signals.
inline constexpr std::chrono::milliseconds kSignalSlice{100};

// Like run_blocking, but Ctrl-C ends the wait. For the calls that can wait on
// the server for minutes: opening a session (its requests retry within a
// long budget), executing, awaiting a statement's end.
//
// Runs `task` on the runtime and waits for it in slices of at most
// kSignalSlice with the interpreter lock released, running Python's signal
// handlers (lock held) between slices. The task runs without pause the whole
// time; the slices only bound how long a signal waits to be seen.
//
// When a handler raises (Ctrl-C: KeyboardInterrupt), the task gets a
// terminal cancellation, which the core treats as abandonment (a server
// statement whose id is known is cancelled in the background; a session
// whose open still completed is dropped, which deletes it in the
// background), and this waits for the task to let go of what it borrows (a
// core statement or handle) before the handler's exception propagates. So
// the caller's objects are never in use by an abandoned task.
template <class T>
runtime::BlockOnResult<T> run_interruptible(const RuntimeRef& runtime,
                                            boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  using Out = runtime::BlockOnResult<T>;
  if (std::optional<QuarnError> foreign = runtime->foreign_process_error()) {
    return std::unexpected(std::move(*foreign));
  }
  if (std::optional<QuarnError> refused = runtime::detail::refusal_for(runtime->executor())) {
    return std::unexpected(std::move(*refused));
  }
  auto strand = asio::make_strand(runtime->executor());
  // Emitted only on the strand the task runs on, so it never races the task
  // installing or clearing its cancellation handlers. The completion
  // handler keeps it alive as long as the task can look at it.
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::promise<Out> done;
  std::future<Out> result = done.get_future();
  asio::co_spawn(strand, runtime::detail::run_into(std::move(task), std::move(done)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  auto ready = [&](std::chrono::milliseconds slice) {
    InterpreterRelease unlocked;
    return result.wait_for(slice) == std::future_status::ready;
  };
  while (!ready(kSignalSlice)) {
    // Not a counted PythonCall: handlers run only on the main thread, which
    // is the one that runs the exit hook and finalization, and elsewhere this
    // runs no Python code, so a thread waiting here after the hook goes on
    // to finish its call.
    if (PyErr_CheckSignals() != 0) {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
      {
        // The handler's exception stays pending on this thread meanwhile.
        InterpreterRelease unlocked;
        result.wait();
      }
      throw nb::python_error();
    }
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The runtime dropped the task unfinished.
    return std::unexpected(runtime::detail::exception_error(std::current_exception()));
  }
}

}  // namespace quarn::python
