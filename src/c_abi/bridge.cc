#include "c_abi/bridge.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "c_abi/exit_order.h"
#include "client/curl_driver.h"
#include "metadata/thrift_shape.h"
#include "reader/ipc/arrow_parser.h"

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
// The thread that runs the exit handlers: the one that called exit() or
// returned from main.
thread_local bool t_ends_process = false;

// How long the exit hook waits for the workers to come back from the tasks
// they are running.
constexpr std::chrono::seconds kExitJoinBound{2};

void forget_parent_runtime() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_ending.store(false, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

void register_fork_handler() noexcept {
  static const bool registered =
      ::pthread_atfork(nullptr, nullptr, &forget_parent_runtime) == 0;
  (void)registered;
}

std::size_t worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Runs among the process's exit handlers. The workers would otherwise go on
// decoding chunks and driving transfers while Arrow, libcurl and OpenSSL
// destroy what those use, so they are stopped and joined here (bounded),
// before any of it goes. A forked child reaches here with its own runtime or
// none; the parent's is forgotten and never touched.
void stop_runtime_at_exit() noexcept {
  t_ends_process = true;
  g_ending.store(true, std::memory_order_seq_cst);
  runtime::Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt == nullptr) return;
  // When a worker itself ends the process (exit() in a log callback), the
  // others are joined and it goes on running the handlers.
  (void)rt->stop_within(kExitJoinBound);
}

// Registers stop_runtime_at_exit once per process (a child made by fork
// inherits the registration), after making the process-wide objects that the
// workers use. Exit handlers run in the reverse order of registration, and a
// function-local static registers its destructor when it is first made: each
// of these, made first, is destroyed only after the hook has stopped the
// workers. Arrow's globals and libcurl's and OpenSSL's state go later still,
// as the libraries are unloaded.
void prepare_exit() {
  static const bool registered = [] {
    make_process_wide_objects();
    return std::atexit(&stop_runtime_at_exit) == 0;
  }();
  (void)registered;
}

}  // namespace

void hold_if_process_ending() noexcept {
  if (!g_ending.load(std::memory_order_acquire) || t_ends_process) return;
  // A worker is not held: its call is refused, and the exit hook waits for
  // it to return.
  if (runtime::on_runtime_thread()) return;
  for (;;) ::pause();
}

Result<boost::asio::any_io_executor> c_abi_runtime() {
  if (runtime::Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt->executor();
  register_fork_handler();
  runtime::Runtime* built = nullptr;
  try {
    prepare_exit();
  } catch (const std::exception& e) {
    QuarnError error = QuarnError::internal();
    error.message = fmt::format("failed to prepare the quarn C interface runtime: {}", e.what());
    return std::unexpected(std::move(error));
  }
  try {
    built = new runtime::Runtime("quarn-c-abi", worker_count());
  } catch (const std::exception& e) {
    QuarnError error = QuarnError::internal();
    error.message = fmt::format("failed to build the quarn C interface runtime: {}", e.what());
    return std::unexpected(std::move(error));
  }
  runtime::Runtime* expected = nullptr;
  if (!g_runtime.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
    delete built;
    return expected->executor();
  }
  return built->executor();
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
