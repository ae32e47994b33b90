// Runs one coroutine to completion on a fresh io_context with a time limit,
// so that every async test has a bounded run time.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quarn::testing {

template <class T>
std::optional<T> run_bounded(boost::asio::awaitable<T> op,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) error = e;
    else out.emplace(std::move(value));
  });
  ioc.run_for(limit);
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(out.has_value()) << "operation did not finish within the time limit";
  return out;
}

}  // namespace quarn::testing
