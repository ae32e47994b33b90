#include "c_abi/bridge.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "c_abi/exit_order.h"

namespace quarn::c_abi {

namespace {

// Never destroyed: the worker threads serve every handle until the process
// ends, when stop_runtime_at_exit stops them; a runtime inherited across
// fork is abandoned (its threads do not exist in the child, and its locks
// may have been held at the fork).
std::atomic<runtime::Runtime*> g_runtime{nullptr};
std::atomic<std::uint64_t> g_generation{0};

// Set once the process has begun to end and its exit hook runs; reset in a
// child made by fork, which ends on its own.
std::atomic<bool> g_ending{false};

// Serialises building the runtime with the exit hook: a runtime is either
// published before the hook looks, and stopped by it, or never built.
std::mutex g_build_mu;

// What calls refused at exit left behind (detail::keep): a list reachable
// from here, so nothing in it is destroyed, nor reported as lost.
std::atomic<detail::Kept*> g_kept{nullptr};

// The callers waiting in run_blocking (an intrusive list), so that the exit
// hook can send them back. Guarded by g_waiters_mu.
std::mutex g_waiters_mu;
detail::Waiter* g_waiters = nullptr;

// How long the exit hook waits for the workers to come back from the tasks
// they are running.
constexpr std::chrono::seconds kExitJoinBound{2};

// pthread_atfork handlers: the locks are taken around fork so that the
// child gets them free. The child forgets the parent's runtime and waiting
// callers, whose threads it does not have.
void lock_for_fork() {
  g_build_mu.lock();
  g_waiters_mu.lock();
}

void unlock_after_fork() {
  g_waiters_mu.unlock();
  g_build_mu.unlock();
}

void forget_parent_runtime() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_ending.store(false, std::memory_order_relaxed);
  g_waiters = nullptr;
  g_generation.fetch_add(1, std::memory_order_relaxed);
  unlock_after_fork();
}

void register_fork_handler() noexcept {
  static const bool registered =
      ::pthread_atfork(&lock_for_fork, &unlock_after_fork, &forget_parent_runtime) == 0;
  (void)registered;
}

std::size_t worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Sends back every caller still waiting in run_blocking; each fails with the
// "process is ending" error.
void release_waiters() noexcept {
  std::lock_guard lock(g_waiters_mu);
  for (detail::Waiter* w = g_waiters; w != nullptr; w = w->next) w->release();
}

// Runs among the process's exit handlers. The workers would otherwise go on
// decoding chunks and driving transfers while Arrow, libcurl and OpenSSL
// destroy what those use, so they are stopped and joined here (bounded),
// before any of it goes; then the callers waiting on them are sent back. A
// forked child reaches here with its own runtime or none; the parent's is
// forgotten and never touched.
void stop_runtime_at_exit() noexcept {
  runtime::Runtime* rt = nullptr;
  {
    std::lock_guard lock(g_build_mu);
    g_ending.store(true, std::memory_order_seq_cst);
    rt = g_runtime.load(std::memory_order_acquire);
  }
  // When a worker itself ends the process (exit() in a log callback), the
  // others are joined and it goes on running the handlers.
  if (rt != nullptr) (void)rt->stop_within(kExitJoinBound);
  release_waiters();
}

QuarnError preparation_error(const std::exception_ptr& fault) noexcept {
  QuarnError error = QuarnError::internal();
  try {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      error.message = fmt::format("failed to prepare the quarn C interface runtime: {}", e.what());
    } catch (...) {
      error.message = "failed to prepare the quarn C interface runtime";
    }
  } catch (...) {
  }
  return error;
}

}  // namespace

// Registers stop_runtime_at_exit once per process (a child made by fork
// inherits the registration), after making the process-wide objects that the
// workers use. Exit handlers run in the reverse order of registration, and a
// function-local static registers its destructor when it is first made: each
// of these, made first, is destroyed only after the hook has stopped the
// workers (exit_order.h says which). Arrow's globals and libcurl's and
// OpenSSL's state go later still, as the libraries are unloaded. A static
// whose initialiser throws stays unmade, so a failed first call leaves the
// next one to try again.
void prepare_first_call() {
  static const bool registered = [] {
    register_fork_handler();
    make_process_wide_objects();
    if (std::atexit(&stop_runtime_at_exit) != 0) {
      throw std::runtime_error("its exit handler could not be registered");
    }
    return true;
  }();
  (void)registered;
}

void prepare_first_call_quietly() noexcept {
  if (process_ending()) return;
  try {
    prepare_first_call();
  } catch (...) {
  }
}

QuarnStatus preparation_failed_status(const std::exception_ptr& fault) noexcept {
  return store_last_error_status(preparation_error(fault));
}

bool process_ending() noexcept { return g_ending.load(std::memory_order_acquire); }

QuarnError process_ending_error() noexcept {
  QuarnError error = QuarnError::internal();
  try {
    error.message = "the process is ending: the quarn C interface runs no more calls";
  } catch (...) {
  }
  return error;
}

QuarnStatus process_ending_status() noexcept { return store_last_error_status(process_ending_error()); }

namespace detail {

void Waiter::finish() noexcept {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void Waiter::release() noexcept {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool Waiter::wait() noexcept {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return finished_ || released_; });
  return finished_;
}

void keep(Kept* kept) noexcept {
  kept->next = g_kept.load(std::memory_order_relaxed);
  while (!g_kept.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
}

bool enlist(Waiter& waiter) noexcept {
  std::lock_guard lock(g_waiters_mu);
  // Read under the lock: the hook sets the flag before it takes the lock to
  // release the list, so a caller listed after that sees it.
  if (g_ending.load(std::memory_order_acquire)) return false;
  waiter.prev = nullptr;
  waiter.next = g_waiters;
  if (g_waiters != nullptr) g_waiters->prev = &waiter;
  g_waiters = &waiter;
  return true;
}

void delist(Waiter& waiter) noexcept {
  std::lock_guard lock(g_waiters_mu);
  if (waiter.prev != nullptr) {
    waiter.prev->next = waiter.next;
  } else if (g_waiters == &waiter) {
    g_waiters = waiter.next;
  }
  if (waiter.next != nullptr) waiter.next->prev = waiter.prev;
  waiter.prev = waiter.next = nullptr;
}

}  // namespace detail

Result<boost::asio::any_io_executor> c_abi_runtime() {
  if (runtime::Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt->executor();
  // Every export has taken this step at its door already; a runtime is
  // never built before the hook that stops it is registered.
  try {
    prepare_first_call();
  } catch (...) {
    return std::unexpected(preparation_error(std::current_exception()));
  }
  std::lock_guard lock(g_build_mu);
  if (runtime::Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt->executor();
  // The hook has run or is running: a runtime built now would never be
  // stopped.
  if (g_ending.load(std::memory_order_acquire)) return std::unexpected(process_ending_error());
  try {
    auto* built = new runtime::Runtime("quarn-c-abi", worker_count());
    g_runtime.store(built, std::memory_order_release);
    return built->executor();
  } catch (const std::exception& e) {
    QuarnError error = QuarnError::internal();
    error.message = fmt::format("failed to build the quarn C interface runtime: {}", e.what());
    return std::unexpected(std::move(error));
  }
}

std::uint64_t process_generation() noexcept {
  register_fork_handler();
  return g_generation.load(std::memory_order_relaxed);
}

QuarnStatus inherited_handle_status(std::string_view what) noexcept {
  QuarnError error = QuarnError::internal();
  try {
    error.message = fmt::format(
        "{} was created in another process (before fork) and cannot be used here; open a new "
        "session in this process",
        what);
  } catch (...) {
  }
  return store_last_error_status(std::move(error));
}

namespace detail {

QuarnStatus refuse_runtime_thread() noexcept {
  QuarnError error = QuarnError::internal();
  error.message =
      "the quarn C interface was called from within an asynchronous-runtime thread; entry points "
      "must be invoked from a native (non-async-runtime) thread";
  return store_last_error_status(std::move(error));
}

QuarnStatus task_dropped() noexcept {
  QuarnError error = QuarnError::internal();
  error.message = "quarn C ABI runtime task was dropped before completion";
  return store_last_error_status(std::move(error));
}

}  // namespace detail

}  // namespace quarn::c_abi
