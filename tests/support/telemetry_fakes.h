// Fakes and helpers for the telemetry unit tests.
#pragma once

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "telemetry/exporter.h"

namespace quarn::testing {

// An exporter that records every batch and answers from a script: each
// export takes the next outcome (the last one repeats). Hang waits until the
// export is cancelled.
class FakeTelemetryExporter final : public telemetry::TelemetryExporter {
 public:
  enum class Outcome { Succeed, Fail, Hang };

  explicit FakeTelemetryExporter(std::vector<Outcome> script = {Outcome::Succeed})
      : script_(std::move(script)) {}

  boost::asio::awaitable<telemetry::ExportResult> export_batch(telemetry::TelemetryRequest request) override {
    Outcome outcome;
    {
      std::lock_guard g(mu_);
      requests_.push_back(request);
      outcome = script_.size() > 1 ? script_[calls_] : script_.front();
      if (script_.size() > 1 && calls_ + 1 < script_.size()) ++calls_;
      ++started_;
    }
    if (outcome == Outcome::Hang) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::lock_guard g(mu_);
      ++cancelled_;
      co_return std::unexpected(telemetry::TelemetryError::export_failed("cancelled"));
    }
    if (outcome == Outcome::Fail) {
      co_return std::unexpected(telemetry::TelemetryError::export_failed("Unavailable: sink down"));
    }
    co_return telemetry::ExportResult{};
  }

  std::vector<telemetry::TelemetryRequest> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  std::size_t events_exported() const {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.protoLogs.size();
    return n;
  }
  int cancelled() const {
    std::lock_guard g(mu_);
    return cancelled_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Outcome> script_;
  std::size_t calls_ = 0;
  int started_ = 0;
  int cancelled_ = 0;
  std::vector<telemetry::TelemetryRequest> requests_;
};

// Runs `task` on `ctx` until it completes or `limit` passes; false on
// timeout. Rethrows the task's exception.
template <class T>
T run_bounded(boost::asio::io_context& ctx, boost::asio::awaitable<T> task,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("async test timed out");
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
  }
  return fut.get();
}

// Runs `ctx` until `pred()` holds or `limit` passes; returns pred().
template <class Pred>
bool run_until(boost::asio::io_context& ctx, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quarn::testing
