// Designated initialisers in the tests leave optional members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "telemetry/circuit_breaker.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "logging/capture.h"
#include "support/telemetry_fakes.h"

namespace quarn::telemetry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeTelemetryExporter;
using testing::run_bounded;
using Outcome = FakeTelemetryExporter::Outcome;

// Supplies a hand-set time to the breaker, starting one hour after the clock's epoch. The returned
// function captures this, so the FakeClock must outlive every breaker built from fn(). Tests move
// time only by adding to now.
struct FakeClock {
  CircuitBreaker::Clock::time_point now{std::chrono::hours(1)};
  CircuitBreaker::NowFn fn() {
    return [this] { return now; };
  }
};

// True only when the breaker is Closed and its failure count equals the given number; an Open or
// HalfOpen breaker gives false.
bool is_closed(const CircuitBreaker& b, std::uint32_t failures) {
  auto s = b.state();
  return std::holds_alternative<CircuitBreaker::Closed>(s) && std::get<CircuitBreaker::Closed>(s).failures == failures;
}
bool is_open(const CircuitBreaker& b) { return std::holds_alternative<CircuitBreaker::Open>(b.state()); }

// Drives one export per outcome through the wrapper; returns what each
// returned (true = success).
std::vector<bool> run_exports(CircuitBreakerExporter& exporter, int n) {
  // Each call runs on a fresh io_context, so consecutive calls share only the breaker and the
  // inner exporter, which keeps its position in the scripted outcomes.
  asio::io_context ctx;
  return run_bounded(ctx, [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> out;
    // has_value is true both for a real success and for a batch the breaker declined, since
    // declined batches are reported as success.
    for (int i = 0; i < n; ++i) out.push_back((co_await exporter.export_batch({})).has_value());
    co_return out;
  }());
}

// With threshold 1, the first scripted failure opens the breaker. Exports two and three are then
// declined without reaching the inner exporter, each returning success and logging one Debug event
// tagged with the host.
TEST(TelemetryCircuitBreaker, ThresholdOneOpensOnFirstFailureAndDeclinesAsSuccess) {
  FakeClock clock;
  auto breaker = std::make_shared<CircuitBreaker>(60s, 1, clock.fn());
  auto inner = std::make_shared<FakeTelemetryExporter>(std::vector{Outcome::Fail});
  CircuitBreakerExporter exporter("h1", inner, breaker);
  logging::EventCapture capture;
  // Trace: Fail gives false and opens the breaker, then two declines give true, true.
  EXPECT_EQ(run_exports(exporter, 3), (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(is_open(*breaker));
  EXPECT_EQ(inner->requests().size(), 1u) << "declined batches never reach the inner exporter";
  const auto declined = capture.with_message("telemetry circuit breaker open; dropping telemetry batch");
  ASSERT_EQ(declined.size(), 2u);
  EXPECT_EQ(declined[0].level, logging::Level::Debug);
  EXPECT_EQ(declined[0].target, "vantrel_sql_quarn::telemetry::circuit_breaker");
  EXPECT_EQ(logging::field_value(declined[0], "host"), "h1");
}

// The failure count only counts failures in a row and is reset by a success.
TEST(TelemetryCircuitBreaker, SuccessResetsTheFailureCount) {
  FakeClock clock;
  auto breaker = std::make_shared<CircuitBreaker>(60s, 3, clock.fn());
  // Counts through the first five outcomes: 1, 2, 0 after the success, 1, 2. The sixth failure
  // reaches threshold 3 and opens the breaker.
  auto inner = std::make_shared<FakeTelemetryExporter>(
      std::vector{Outcome::Fail, Outcome::Fail, Outcome::Succeed, Outcome::Fail, Outcome::Fail, Outcome::Fail});
  CircuitBreakerExporter exporter("h", inner, breaker);
  run_exports(exporter, 5);
  EXPECT_TRUE(is_closed(*breaker, 2));
  run_exports(exporter, 1);
  EXPECT_TRUE(is_open(*breaker));
}

// Runs once with a successful trial and once with a failed trial; each case builds its own clock,
// breaker and exporter.
TEST(TelemetryCircuitBreaker, TrialAfterExactTimeoutClosesOrReopens) {
  struct Case {
    const char* name;
    Outcome trial;
    bool closed_after;
  };
  for (const Case c : {Case{"successful trial closes", Outcome::Succeed, true},
                       Case{"failed trial reopens", Outcome::Fail, false}}) {
    FakeClock clock;
    auto breaker = std::make_shared<CircuitBreaker>(10s, 1, clock.fn());
    auto inner = std::make_shared<FakeTelemetryExporter>(std::vector{Outcome::Fail, c.trial});
    CircuitBreakerExporter exporter("h", inner, breaker);
    run_exports(exporter, 1);
    ASSERT_TRUE(is_open(*breaker)) << c.name;
    // One nanosecond short of the 10s timeout, the export is still declined, so the inner request
    // count stays at 1.
    clock.now += 10s - 1ns;
    run_exports(exporter, 1);
    EXPECT_EQ(inner->requests().size(), 1u) << c.name << ": declined just before the timeout";
    // Elapsed time now equals the timeout exactly, and the next export becomes the trial. The
    // boundary is therefore inclusive.
    clock.now += 1ns;
    run_exports(exporter, 1);
    EXPECT_EQ(inner->requests().size(), 2u) << c.name << ": exactly at the timeout is the trial";
    // A successful trial leaves the breaker Closed with zero failures. A failed trial leaves it
    // Open, so is_closed gives false.
    EXPECT_EQ(is_closed(*breaker, 0), c.closed_after) << c.name;
    if (!c.closed_after) {
      // Reopening restarts the timeout from the moment of the failed trial, not from the original
      // opening.
      EXPECT_EQ(std::get<CircuitBreaker::Open>(breaker->state()).since, clock.now) << c.name;
    }
  }
}

// The trial is scripted to hang, so the breaker stays HalfOpen while other exports arrive. When
// the trial is cancelled, the breaker goes back to Open.
TEST(TelemetryCircuitBreaker, OneTrialInFlightOthersDeclinedAndCancelledTrialReopens) {
  using namespace asio::experimental::awaitable_operators;
  FakeClock clock;
  auto breaker = std::make_shared<CircuitBreaker>(5s, 1, clock.fn());
  auto inner = std::make_shared<FakeTelemetryExporter>(std::vector{Outcome::Fail, Outcome::Hang});
  CircuitBreakerExporter exporter("h", inner, breaker);
  // Threshold 1, so this single failure opens the breaker.
  run_exports(exporter, 1);
  // Advances exactly to the 5s timeout, so the next export is the half-open trial.
  clock.now += 5s;

  asio::io_context ctx;
  run_bounded(ctx, [&]() -> asio::awaitable<void> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, 100ms);
    auto trial_then_cancel = [&]() -> asio::awaitable<void> {
      (void)co_await exporter.export_batch({});
    };
    auto other_exports = [&]() -> asio::awaitable<void> {
      // While the trial hangs, every other export is declined (success).
      for (int i = 0; i < 3; ++i) EXPECT_TRUE((co_await exporter.export_batch({})).has_value());
      // Still HalfOpen after three declines: only the hanging trial can move the breaker on.
      EXPECT_TRUE(std::holds_alternative<CircuitBreaker::HalfOpen>(breaker->state()));
      co_await deadline.async_wait(asio::use_awaitable);
      // Sets the time the test expects to be recorded as the reopening time.
      clock.now += 1s;  // the moment of cancellation
    };
    // The || operator finishes when the first branch completes and cancels the other. The trial
    // never completes, so other_exports finishes after the 100ms deadline and cancels the trial.
    co_await (trial_then_cancel() || other_exports());
  }());
  // The two requests are the opening failure and the trial; none of the three declined exports
  // reached the inner exporter.
  EXPECT_EQ(inner->requests().size(), 2u);
  ASSERT_TRUE(is_open(*breaker));
  EXPECT_EQ(std::get<CircuitBreaker::Open>(breaker->state()).since, clock.now);
}

// Breakers are shared per host string, and the first configuration seen for that host is kept. Any
// switch-off setting returns the inner exporter unwrapped.
TEST(TelemetryCircuitBreaker, RegistryKeepsFirstSettingsAndSwitchOffReturnsInner) {
  auto inner = std::make_shared<FakeTelemetryExporter>();
  TelemetryConfig first{.circuit_breaker_threshold = 2, .circuit_breaker_timeout = 7s};
  auto a = std::dynamic_pointer_cast<CircuitBreakerExporter>(circuit_breaker_for_host("reg.host", first, inner));
  ASSERT_TRUE(a);
  TelemetryConfig second{.circuit_breaker_threshold = 9, .circuit_breaker_timeout = 1s};
  auto b = std::dynamic_pointer_cast<CircuitBreakerExporter>(circuit_breaker_for_host("reg.host", second, inner));
  ASSERT_TRUE(b);
  EXPECT_EQ(a->breaker(), b->breaker());
  // These match the first config (2 and 7s), not the second (9 and 1s).
  EXPECT_EQ(b->breaker()->threshold(), 2u);
  EXPECT_EQ(b->breaker()->open_timeout(), 7s);
  auto c = std::dynamic_pointer_cast<CircuitBreakerExporter>(circuit_breaker_for_host("reg.host/", second, inner));
  EXPECT_NE(c->breaker(), a->breaker()) << "hosts are keyed byte for byte";

  // Each config disables the breaker in a different way: explicitly off, zero threshold, or zero
  // timeout.
  for (const auto& off : {TelemetryConfig{.circuit_breaker_enabled = false},
                          TelemetryConfig{.circuit_breaker_threshold = 0},
                          TelemetryConfig{.circuit_breaker_timeout = 0s}}) {
    EXPECT_EQ(circuit_breaker_for_host("reg.host", off, inner), inner);
  }
}

}  // namespace
}  // namespace quarn::telemetry
