// The bridge from the blocking C exports to the asynchronous core: one
// process-wide runtime, built on first use and never destroyed, and
// `run_blocking`, which runs one core operation there while the calling
// thread waits.
//
// Exit: once the process ends (return from main, or exit() on any thread,
// the runtime's own included), an exit handler stops the runtime and joins
// its workers, bounded, before Arrow, libcurl and OpenSSL are torn down.
// Operations still unfinished stay suspended, so a thread waiting on one
// stays blocked while the process ends; a thread that enters or returns
// from a call after that is held the same way (hold_if_process_ending).
//
// Fork: a child process starts with no runtime and builds its own on first
// use. Handles made before the fork carry the parent's generation
// (`process_generation`) and are refused in the child: their sessions are
// bound to the parent's runtime and connections, which the child must not
// touch, and releasing them in the child frees only the C handle.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "c_abi/error.h"
#include "quarn_error.h"
#include "runtime/runtime.h"

namespace quarn::c_abi {

// The runtime's executor, building the runtime on first use (threads
// "quarn-c-abi"). Two first callers may both build; one runtime is kept.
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

// c_abi_task: awaits the operation under a fault catcher.
template <class T>
boost::asio::awaitable<TaskOutcome<T>> c_abi_task(boost::asio::awaitable<Result<T>> op) {
  std::string text;
  try {
    co_return TaskOutcome<T>(std::in_place_index<0>, co_await std::move(op));
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "<non-string panic payload>";
  }
  co_return TaskOutcome<T>(std::in_place_index<1>, Panicked{std::move(text)});
}

QuarnStatus refuse_runtime_thread() noexcept;
QuarnStatus task_dropped() noexcept;

}  // namespace detail

// Empties the last error; refuses on a thread that runs an asynchronous
// runtime (status 10, the operation never starts); builds the runtime if
// needed; runs `op` as one task and blocks until its outcome. An operation
// error is recorded with its kind's status, an exception as a panic (10), a
// task lost without outcome as Internal (10). No time-out. A thread whose
// operation ends while the process ends is held there.
template <class T>
Blocking<T> run_blocking(boost::asio::awaitable<Result<T>> op) noexcept {
  clear_last_error();
  if (runtime::on_runtime_thread()) return std::unexpected(detail::refuse_runtime_thread());
  try {
    Result<boost::asio::any_io_executor> executor = c_abi_runtime();
    if (!executor) return std::unexpected(store_last_error_status(std::move(executor).error()));
    auto outcome = runtime::block_on(*executor, detail::c_abi_task<T>(std::move(op)));
    hold_if_process_ending();
    if (!outcome) return std::unexpected(detail::task_dropped());
    if (auto* panicked = std::get_if<1>(&*outcome)) {
      return std::unexpected(panic_to_last_error(std::string_view(panicked->text)));
    }
    Result<T>& result = std::get<0>(*outcome);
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
