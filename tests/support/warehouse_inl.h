// Template part of support/warehouse.h.
#pragma once

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quarn::testing {

template <class T>
std::optional<T> run_bounded(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  std::optional<T> out;
  bool timed_out = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        auto winner = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
        // The || operator waits for whichever of op and the timer finishes first and cancels the
        // other. Index 0 means op won, so its value is moved into out.
        if (winner.index() == 0) {
          out.emplace(std::move(std::get<0>(winner)));
        } else {
          timed_out = true;
        }
      },
      [](std::exception_ptr e) {
        // An exception from op is rethrown here and escapes io.run to the caller instead of being
        // lost.
        if (e) std::rethrow_exception(e);
      });
  // run blocks until the coroutine ends, so the references captured by the lambda stay valid
  // throughout.
  io.run();
  if (timed_out) ADD_FAILURE() << "async operation did not finish in time";
  // On timeout out stays empty, so callers see nullopt.
  return out;
}

}  // namespace quarn::testing
