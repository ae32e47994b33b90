// The bridge from the blocking C exports to the asynchronous core: one
// process-wide runtime, built on first use and never destroyed, and
// `run_blocking`, which runs one core operation there while the calling
// thread waits.
//
// Exit: once the process ends (return from main, or exit() on any thread,
// the runtime's own included), an exit handler stops the runtime and joins
// its workers, bounded, before Arrow, libcurl and OpenSSL are torn down.
// Exit handlers registered after the first call (which registers this one)
// run before it and are served as usual. From the moment it starts, every
// call fails at once with the "process is ending" error, and a thread
// waiting in run_blocking returns with it once the workers have stopped,
// unless its operation had finished. Operations still unfinished, and those
// of calls refused before they started, stay as they are: nothing resumes
// or destroys them, nor what they hold.
//
// Fork: a child process starts with no runtime and builds its own on first
// use. Handles made before the fork carry the parent's generation
// (`process_generation`) and are refused in the child: their sessions are
// bound to the parent's runtime and connections, which the child must not
// touch, and releasing them in the child frees only the C handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "c_abi/error.h"
#include "quarn_error.h"
#include "runtime/runtime.h"

namespace quarn::c_abi {

// The runtime's executor, building the runtime on first use (threads
// "quarn-c-abi"; one builder at a time). Once the process has begun to end
// no runtime is built: it would never be stopped.
Result<boost::asio::any_io_executor> c_abi_runtime();

// Changes in a child process after fork; handles remember the value they
// were made under.
std::uint64_t process_generation() noexcept;

// Records the refusal of a handle inherited across fork; returns 10.
QuarnStatus inherited_handle_status(std::string_view what) noexcept;

// A blocking call's outcome: the operation's value, or the status already
// recorded as the calling thread's last error.
template <class T>
using Blocking = std::expected<T, QuarnStatus>;

namespace detail {

struct Panicked {
  std::string text;
};

template <class T>
using TaskOutcome = std::variant<Result<T>, Panicked>;

// One caller blocked in run_blocking. It is listed while it waits, so that
// the exit hook can send it back once the workers have stopped; the task
// that runs its operation marks it finished. Thread-safe.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // The task is over, with its outcome stored (or dropped unfinished).
  void finish() noexcept;
  // The process is ending: stop waiting. Called by the exit hook.
  void release() noexcept;
  // Blocks until finish() or release(); true when the task finished (its
  // outcome is stored), also when the release came as well.
  bool wait() noexcept;

  // The list of waiting callers (bridge.cc); guarded by its lock.
  Waiter* prev = nullptr;
  Waiter* next = nullptr;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool finished_ = false;
  bool released_ = false;
};

// Lists `waiter`; false, without listing it, once the process has begun to
// end (the hook may already have released the list).
bool enlist(Waiter& waiter) noexcept;
void delist(Waiter& waiter) noexcept;

// What a task and its caller share. The outcome is written by the task
// before finish() and read by the caller only after wait() returned true.
template <class T>
struct Pending : Waiter {
  std::optional<TaskOutcome<T>> outcome;
};

// Marks the caller's wait finished when the task's frame goes, also when it
// is destroyed unfinished (the caller then sees no outcome).
template <class T>
struct FinishOnExit {
  std::shared_ptr<Pending<T>> pending;
  ~FinishOnExit() { pending->finish(); }
};

// c_abi_task: awaits the operation under a fault catcher and hands its
// outcome to the waiting caller.
template <class T>
boost::asio::awaitable<void> c_abi_task(boost::asio::awaitable<Result<T>> op,
                                        std::shared_ptr<Pending<T>> pending) {
  FinishOnExit<T> finish{pending};
  std::string text;
  try {
    pending->outcome.emplace(std::in_place_index<0>, co_await std::move(op));
    co_return;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "<non-string panic payload>";
  }
  pending->outcome.emplace(std::in_place_index<1>, Panicked{std::move(text)});
}

QuarnStatus refuse_runtime_thread() noexcept;
QuarnStatus task_dropped() noexcept;

// Something a call refused at exit holds: it is kept, reachable from a
// process-wide list, and never destroyed.
struct Kept {
  virtual ~Kept() = default;
  Kept* next = nullptr;
};
void keep(Kept* kept) noexcept;

template <class V>
struct KeptValue final : Kept {
  explicit KeptValue(V v) : value(std::move(v)) {}
  V value;
};

// Leaves `value` to the process's end: neither resumed nor destroyed while
// the process tears its libraries down. Without memory to keep it, it stays
// with the caller.
template <class V>
void leave_to_process_end(V& value) noexcept {
  try {
    keep(new KeptValue<V>(std::move(value)));
  } catch (...) {
  }
}

// The refusal of a call before its operation started. Once the process is
// ending the operation, and what the call moved into it (a session being
// closed, say), is left to the process's end rather than destroyed.
template <class T>
std::unexpected<QuarnStatus> refuse_before_start(boost::asio::awaitable<Result<T>>& op,
                                                 QuarnStatus status) noexcept {
  if (process_ending()) leave_to_process_end(op);
  return std::unexpected(status);
}

struct NoStep {
  void operator()() const noexcept {}
};

// Leaves a handle the call has taken over to the process's end; NULL is
// nothing to keep.
template <class H>
void keep_handle(H* handle) noexcept {
  if (handle != nullptr) leave_to_process_end(handle);
}

}  // namespace detail

// The door of an export that takes `handle` over in every outcome (each
// close and free, and the open that consumes its configuration): as
// guarded, and a call that does not reach `body` (the process is ending, or
// the library could not be prepared) keeps the handle, reachable to the
// process's end: the caller may drop its pointer as the header allows, and
// nothing of the handle is destroyed while the process tears its libraries
// down.
template <class H, class F>
QuarnStatus guarded_taking(H* handle, F&& body) noexcept {
  return detail::door<QuarnStatus>(
      QUARN_STATUS_INTERNAL, [handle]() noexcept { detail::keep_handle(handle); },
      std::forward<F>(body));
}

// Empties the last error; refuses on a thread that runs an asynchronous
// runtime (status 10, the operation never starts); builds the runtime if
// needed; runs `on_start` (a noexcept step the call takes only once nothing
// can refuse it any more, such as retiring a statement's earlier result);
// runs `op` as one task and blocks until its outcome. An operation error is
// recorded with its kind's status, an exception as a panic (10), a task lost
// without outcome as Internal (10). No time-out.
//
// Once the process has begun to end, the call fails with the "process is
// ending" error (10) instead: at once, or, for a caller already waiting,
// when the exit hook has stopped the workers. The operation, its outcome
// and whatever they hold are then left to the process's end, neither
// resumed nor destroyed, whether the call was refused before the operation
// started or while it waited. An operation that had finished by then still
// returns its outcome.
template <class T, class OnStart = detail::NoStep>
Blocking<T> run_blocking(boost::asio::awaitable<Result<T>> op, OnStart&& on_start = {}) noexcept {
  static_assert(std::is_nothrow_invocable_v<OnStart&>);
  clear_last_error();
  if (runtime::on_runtime_thread()) {
    return detail::refuse_before_start(op, detail::refuse_runtime_thread());
  }
  try {
    Result<boost::asio::any_io_executor> executor = c_abi_runtime();
    if (!executor) {
      return detail::refuse_before_start(op, store_last_error_status(std::move(executor).error()));
    }
    auto pending = std::make_shared<detail::Pending<T>>();
    if (!detail::enlist(*pending)) return detail::refuse_before_start(op, process_ending_status());
    on_start();
    bool finished = false;
    try {
      boost::asio::co_spawn(*executor, detail::c_abi_task<T>(std::move(op), pending),
                            boost::asio::detached);
      finished = pending->wait();
    } catch (...) {
      detail::delist(*pending);
      throw;
    }
    detail::delist(*pending);
    if (!finished) {
      // The task may still own a reference; this one is kept, so no
      // outcome is destroyed while the process tears its libraries down.
      detail::leave_to_process_end(pending);
      return std::unexpected(process_ending_status());
    }
    if (!pending->outcome) return std::unexpected(detail::task_dropped());
    if (auto* panicked = std::get_if<1>(&*pending->outcome)) {
      return std::unexpected(panic_to_last_error(std::string_view(panicked->text)));
    }
    Result<T>& result = std::get<0>(*pending->outcome);
    if (!result) return std::unexpected(store_last_error_status(std::move(result).error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  } catch (...) {
    return std::unexpected(panic_to_last_error(std::current_exception()));
  }
}

}  // namespace quarn::c_abi
