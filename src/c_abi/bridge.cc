#include "c_abi/bridge.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

namespace quarn::c_abi {

namespace {

// Never destroyed: worker threads run until the process ends, and a runtime
// inherited across fork is abandoned (its threads do not exist in the child,
// and its locks may have been held at the fork).
std::atomic<runtime::Runtime*> g_runtime{nullptr};
std::atomic<std::uint64_t> g_generation{0};

void forget_parent_runtime() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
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

}  // namespace

Result<boost::asio::any_io_executor> c_abi_runtime() {
  if (runtime::Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt->executor();
  register_fork_handler();
  runtime::Runtime* built = nullptr;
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
