// The blocking bridge between synchronous callers and the asynchronous core,
// and a small owned runtime for front ends and tests.
//
// Asio cannot take a worker out of scheduling while it blocks, so waiting on
// a runtime's own thread could deadlock it (the awaited task may need that
// very thread). `block_on` therefore refuses, with an error value, on any
// thread that is running an Asio runtime or is registered as a runtime
// thread; code that runs on a runtime awaits instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quarn_error.h"

namespace quarn::runtime {

// True when the calling thread is inside any Asio runtime (an io_context or
// thread pool is running a handler or `run()` on it) or has been registered
// with `RuntimeThreadMark`. The C interface uses it to refuse calls made from
// runtime threads.
bool on_runtime_thread() noexcept;

// Registers the current thread as a runtime thread for the mark's lifetime
// (nestable). Worker threads of `Runtime` carry one for their whole life, so
// they count even between handlers.
class RuntimeThreadMark {
 public:
  RuntimeThreadMark() noexcept;
  ~RuntimeThreadMark();
  RuntimeThreadMark(const RuntimeThreadMark&) = delete;
  RuntimeThreadMark& operator=(const RuntimeThreadMark&) = delete;
};

namespace detail {

// block_on's output: a task yielding Result<U> gives Result<U> (the task's
// own error passes through unchanged); a task yielding T gives Result<T>.
template <class T>
struct BlockOnOutput {
  using type = Result<T>;
};
template <class U>
struct BlockOnOutput<std::expected<U, QuarnError>> {
  using type = Result<U>;
};

// Why the calling thread may not block on `executor`, or none.
std::optional<QuarnError> refusal_for(const boost::asio::any_io_executor& executor);
QuarnError broken_task_error();
QuarnError exception_error(const std::exception_ptr& e);
QuarnError closed_runtime_error();

// Tracks the threads that are handing a task to a Runtime's io_context.
// Asio signals its scheduler's wake-up condition variable after releasing
// the scheduler's lock, so a thread can still be inside co_spawn, touching
// the scheduler, after the task it handed over has started on a worker and
// even after that task's completion was observed elsewhere. ~Runtime closes
// the gate, which waits for every such thread, before it destroys the
// io_context. Thread-safe.
class PostGate final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit PostGate(boost::asio::execution_context& context);

  // Counts the caller in; false, without counting, once the gate is closed.
  bool enter();
  // Counts the caller out. Nothing of the gate is touched after the lock is
  // released: the closer may destroy it as soon as it gets the lock back.
  void leave();
  // Waits until no caller is inside, then refuses every later one.
  void close();

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::condition_variable idle_;
  // Guarded by mutex_.
  std::size_t inside_ = 0;
  bool closed_ = false;
};

// The gate of the Runtime whose io_context runs `executor`, or null for any
// other executor.
PostGate* post_gate_of(const boost::asio::any_io_executor& executor);

// Keeps a caller counted in a gate (when there is one) for its lifetime.
class PostGateEntry {
 public:
  explicit PostGateEntry(PostGate* gate) noexcept : gate_(gate) {}
  ~PostGateEntry() {
    if (gate_) gate_->leave();
  }
  PostGateEntry(const PostGateEntry&) = delete;
  PostGateEntry& operator=(const PostGateEntry&) = delete;

 private:
  PostGate* gate_;
};

template <class T, class Out>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> task, std::promise<Out> done) {
  // The promise lives in this frame: when the runtime drops the task
  // unfinished (it is destroyed first), the waiter sees a broken promise
  // instead of hanging.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done.set_value(Out{});
    } else {
      done.set_value(Out(co_await std::move(task)));
    }
  } catch (...) {
    done.set_value(std::unexpected(exception_error(std::current_exception())));
  }
}

}  // namespace detail

template <class T>
using BlockOnResult = typename detail::BlockOnOutput<T>::type;

// Runs `task` on `executor` and blocks the calling thread until it finishes;
// returns its output. Several threads may block on the same runtime at once,
// each on its own task; no lock is held while waiting.
//
// Fails with kind Internal, without running the task, when the calling
// thread is a runtime thread (see on_runtime_thread) or the executor's
// io_context is stopped. Fails with kind Internal when the task ends by an
// exception or the runtime drops it unfinished (destroyed while it waits).
// A task yielding a QuarnError returns it unchanged.
//
// The task must keep its own time limits: the wait has no bound of its own.
template <class T>
BlockOnResult<T> block_on(const boost::asio::any_io_executor& executor,
                          boost::asio::awaitable<T> task) {
  using Out = BlockOnResult<T>;
  if (std::optional<QuarnError> refused = detail::refusal_for(executor)) {
    return std::unexpected(std::move(*refused));
  }
  detail::PostGate* gate = detail::post_gate_of(executor);
  if (gate && !gate->enter()) return std::unexpected(detail::closed_runtime_error());
  std::future<Out> result;
  try {
    {
      // Left once co_spawn has returned, before waiting: the runtime may be
      // destroyed while this thread waits, not while it hands the task over.
      detail::PostGateEntry entered(gate);
      std::promise<Out> done;
      result = done.get_future();
      boost::asio::co_spawn(executor, detail::run_into(std::move(task), std::move(done)),
                            boost::asio::detached);
    }
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected(detail::broken_task_error());
  } catch (...) {
    return std::unexpected(detail::exception_error(std::current_exception()));
  }
}

// An owned multi-thread runtime: one io_context run by N named worker
// threads, kept alive by a work guard until `stop()`.
//
// Thread-safe: executor(), running_in_this_thread() and block_on() may be
// called from any thread; stop() and the destructor from any thread except
// the runtime's own workers (from a worker, stop() stops the context but
// cannot join that worker, which is then detached).
class Runtime {
 public:
  // `name` becomes each worker's thread name (cut to 15 bytes, the system's
  // limit). `worker_threads` of 0 counts as 1.
  Runtime(std::string name, std::size_t worker_threads);
  // stop(), waits for callers still handing a task to the io_context, then
  // destroys it, which drops every unfinished task: callers still blocked on
  // one get an error.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() noexcept { return ctx_.get_executor(); }
  boost::asio::io_context& context() noexcept { return ctx_; }
  const std::string& name() const noexcept { return name_; }
  std::size_t worker_count() const noexcept { return workers_.size(); }
  // True on this runtime's worker threads.
  bool running_in_this_thread() const noexcept;

  // Stops the io_context and joins the workers. Tasks not yet finished stay
  // suspended until the runtime is destroyed. Idempotent.
  void stop();

  // For the end of the process, on a runtime that is never destroyed: stops
  // the io_context and joins every worker whose run() returns within
  // `bound`. A worker still inside a task past the bound is left running,
  // and the calling thread, when it is a worker itself, is neither waited
  // for nor joined. Unfinished tasks stay suspended: nothing resumes or
  // destroys them, so a thread blocked on one stays blocked. True when every
  // other worker was joined. Call it once, and never at the same time as
  // stop() or the destructor.
  bool stop_within(std::chrono::milliseconds bound) noexcept;

  template <class T>
  BlockOnResult<T> block_on(boost::asio::awaitable<T> task) {
    return runtime::block_on(executor(), std::move(task));
  }

 private:
  void worker_main();

  std::string name_;
  boost::asio::io_context ctx_;
  // Keeps run() from returning while the runtime is idle; reset by stop().
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::once_flag stopped_;
  // Workers whose run() has returned, for stop_within's bounded wait;
  // guarded by returned_mu_.
  std::mutex returned_mu_;
  std::condition_variable returned_cv_;
  std::size_t returned_ = 0;
};

}  // namespace quarn::runtime
