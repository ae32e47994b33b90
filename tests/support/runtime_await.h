// Runs a coroutine on a runtime::Runtime's workers and waits for it
// from the test thread with a time limit, so that every async test against a
// multi-thread runtime has a bounded run time.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace quarn::testing {

// Runs `op` on the runtime's workers and waits for it from the test thread,
// for at most `limit`; nullopt (and a test failure) when it took longer.
template <class T>
std::optional<T> await_on(runtime::Runtime& rt, boost::asio::awaitable<T> op,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto raced = [](boost::asio::awaitable<T> op,
                  std::chrono::seconds limit) -> boost::asio::awaitable<std::optional<T>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto winner = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
    if (winner.index() == 0) co_return std::move(std::get<0>(winner));
    co_return std::nullopt;
  };
  // The race runs on a strand: Asio's awaitable operators start their
  // operations and hook up cancellation in steps that must not interleave
  // with a completion on another worker thread.
  auto on_strand = [](boost::asio::awaitable<std::optional<T>> inner) -> boost::asio::awaitable<std::optional<T>> {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto spawned = boost::asio::co_spawn(strand, std::move(inner), boost::asio::use_awaitable);
    co_return co_await std::move(spawned);
  };
  Result<std::optional<T>> out = rt.block_on(on_strand(raced(std::move(op), limit)));
  if (!out) {
    ADD_FAILURE() << "could not run the operation: " << out.error().to_string();
    return std::nullopt;
  }
  if (!out->has_value()) ADD_FAILURE() << "operation did not finish within " << limit.count() << " s";
  return std::move(*out);
}

}  // namespace quarn::testing
