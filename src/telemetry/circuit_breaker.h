// The per-host circuit breaker of telemetry exports.
//
// After `threshold` consecutive failed exports to a host the breaker opens
// and declines batches for `open_timeout`; then it lets one trial export
// through. A successful trial closes it; a failed or abandoned one opens it
// again for a full open_timeout. Declined batches are dropped and reported as
// success, so the client logs nothing more for them.
//
// Breakers live in a process-wide registry keyed by the host text exactly as
// configured; entries are never removed, and the first session that
// configures an enabled breaker for a host fixes its threshold and timeout.
//
// Thread safety: all members may be called from any thread. The state lock is
// held only for admission and for recording an outcome, never across an
// export.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "telemetry/exporter.h"
#include "telemetry/telemetry_config.h"

namespace quarn::telemetry {

class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  struct Closed {
    std::uint32_t failures = 0;
  };
  struct Open {
    Clock::time_point since;
  };
  struct HalfOpen {};
  using BreakerState = std::variant<Closed, Open, HalfOpen>;

  enum class Admission : std::uint8_t { Admit, AdmitTrial, Decline };

  // `open_timeout` not zero, `threshold` above 0 (circuit_breaker_for_host
  // checks). `now` is the monotonic clock; tests substitute their own.
  CircuitBreaker(Duration open_timeout, std::uint32_t threshold, NowFn now = &Clock::now);

  Admission admit();
  void record_success(bool trial);
  void record_failure(bool trial);
  // The admitted export went away without an outcome (cancelled, unwound).
  void abandon(bool trial);

  BreakerState state() const;
  Duration open_timeout() const { return open_timeout_; }
  std::uint32_t threshold() const { return threshold_; }

 private:
  const Duration open_timeout_;
  const std::uint32_t threshold_;
  NowFn now_;
  mutable std::mutex mu_;
  BreakerState state_ = Closed{};
};

// Wraps the HTTP exporter: asks the breaker before every export and reports
// the outcome afterwards.
class CircuitBreakerExporter final : public TelemetryExporter {
 public:
  CircuitBreakerExporter(std::string host, std::shared_ptr<TelemetryExporter> inner,
                         std::shared_ptr<CircuitBreaker> breaker)
      : host_(std::move(host)), inner_(std::move(inner)), breaker_(std::move(breaker)) {}

  boost::asio::awaitable<ExportResult> export_batch(TelemetryRequest request) override;

  const std::shared_ptr<CircuitBreaker>& breaker() const { return breaker_; }

 private:
  std::string host_;
  std::shared_ptr<TelemetryExporter> inner_;
  std::shared_ptr<CircuitBreaker> breaker_;
};

// `inner` unchanged when the breaker is off (disabled, threshold 0 or a zero
// timeout); otherwise a CircuitBreakerExporter around it using the host's
// breaker from the registry, created with this config if the host has none.
std::shared_ptr<TelemetryExporter> circuit_breaker_for_host(const std::string& host,
                                                            const TelemetryConfig& config,
                                                            std::shared_ptr<TelemetryExporter> inner);

inline constexpr std::string_view kBreakerTarget = "vantrel_sql_quarn::telemetry::circuit_breaker";

}  // namespace quarn::telemetry
