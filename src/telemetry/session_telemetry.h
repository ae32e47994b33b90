// Session telemetry: the handle every open session owns, through which it
// and its statements report usage events.
//
// A session with telemetry on gets a TelemetryRuntime: it gathers what is the
// same for all of the session's events once (TelemetryContext), numbers the
// events, and hands each one to the host's TelemetryClient without waiting.
// A session with telemetry off gets NoopSessionTelemetry, with the same
// operations doing nothing, so sessions and statements never test whether
// telemetry is on. Nothing here fails or reports to the caller.
//
// Use by session open (after the server session exists):
//   auto telemetry = TelemetryRuntime::create(config, target, auth, texts,
//                                             http_client, session_id,
//                                             co_await this_coro::executor);
//   telemetry->emit_session_log(TelemetryOperationType::CREATE_SESSION, elapsed, nullptr);
// and by session close:
//   telemetry->emit_session_log(DELETE_SESSION, delete_duration, delete_error_or_null);
//   co_await telemetry->close();
//
// Thread safety: a handle is shared; every operation may be called from any
// thread, concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"
#include "telemetry/chunk_details.h"
#include "telemetry/client.h"
#include "telemetry/enums.h"
#include "telemetry/payload.h"
#include "telemetry/telemetry_config.h"

namespace quarn::client {
class VantrelHttpClient;
}

namespace quarn::telemetry {

inline constexpr std::string_view kTelemetryUserAgent = "vantrel-sql-quarn/1.0.0";

// What is the same for every event of a session; immutable after set-up.
struct TelemetryContext {
  DriverConnectionParameters connection_params;
  std::string session_id;
  std::string auth_type;
  DriverSystemConfiguration system_configuration;
  std::int64_t workspace_id = 0;
};

// What a statement recorder reports at its end.
struct StatementMetrics {
  std::optional<std::int64_t> retry_count;  // never set by this system
  std::optional<std::string> statement_id;
  std::optional<ChunkDetails> chunk_details;
  std::chrono::nanoseconds status_poll_latency{0};
  std::optional<std::chrono::nanoseconds> result_ready_latency;
  std::optional<std::chrono::nanoseconds> consumption_latency;
  std::int32_t status_poll_count = 0;
  bool is_internal_call = false;
  std::optional<bool> is_compressed;
  TelemetryStatementType statement_type = TelemetryStatementType::TYPE_UNSPECIFIED;
  std::optional<TelemetryExecutionResultFormat> result_format;
  TelemetryOperationType operation_type = TelemetryOperationType::TYPE_UNSPECIFIED;
};

class SessionTelemetry {
 public:
  // Releasing an enabled handle that was never closed starts its flush and
  // release in the background (see TelemetryRuntime); it never blocks.
  virtual ~SessionTelemetry() = default;

  // The session's context; nullptr when telemetry is off.
  virtual std::shared_ptr<const TelemetryContext> context() const = 0;
  virtual void emit_session_log(TelemetryOperationType operation, std::chrono::nanoseconds latency,
                                const QuarnError* error) = 0;
  virtual void emit_statement_log(StatementMetrics metrics, std::chrono::nanoseconds total_latency,
                                  const QuarnError* error) = 0;
  // Flushes the host's client (bounded by the close-flush timeout) and gives
  // the session's use of it back. Runs on the awaiting coroutine's executor;
  // a second close completes at once.
  virtual boost::asio::awaitable<void> close() = 0;
};

class NoopSessionTelemetry final : public SessionTelemetry {
 public:
  std::shared_ptr<const TelemetryContext> context() const override { return nullptr; }
  void emit_session_log(TelemetryOperationType, std::chrono::nanoseconds, const QuarnError*) override {}
  void emit_statement_log(StatementMetrics, std::chrono::nanoseconds, const QuarnError*) override {}
  boost::asio::awaitable<void> close() override { co_return; }
};

class TelemetryRuntime final : public SessionTelemetry {
 public:
  // The session set-up. Returns NoopSessionTelemetry unless `config.enabled`
  // and batch_size, flush_interval and close_flush_timeout are all non-zero.
  // Otherwise builds the context, the exporter chain (HTTP exporter for
  // `target.host` through `http_client`, behind the host's circuit breaker)
  // and takes a lease on the host's client (created on `executor` if the
  // host has none). `executor` is the session's: the one the opening
  // coroutine runs on.
  static std::shared_ptr<SessionTelemetry> create(const TelemetryConfig& config,
                                                  const TelemetryConnectionTarget& target,
                                                  TelemetryAuthChoice auth,
                                                  const std::optional<TelemetryDriverTexts>& driver_texts,
                                                  std::shared_ptr<client::VantrelHttpClient> http_client,
                                                  std::string session_id,
                                                  boost::asio::any_io_executor executor);

  // As create, with the inner (HTTP) exporter given; the circuit breaker is
  // still put in front of it when configured.
  static std::shared_ptr<SessionTelemetry> create_with_exporter(
      const TelemetryConfig& config, const TelemetryConnectionTarget& target, TelemetryAuthChoice auth,
      const std::optional<TelemetryDriverTexts>& driver_texts, std::shared_ptr<TelemetryExporter> inner,
      std::string session_id, boost::asio::any_io_executor executor);

  TelemetryRuntime(std::shared_ptr<TelemetryClientLease> lease, std::shared_ptr<const TelemetryContext> context,
                   RuntimeHandle runtime)
      : lease_(std::move(lease)), context_(std::move(context)), runtime_(std::move(runtime)) {}
  ~TelemetryRuntime() override;

  std::shared_ptr<const TelemetryContext> context() const override { return context_; }
  void emit_session_log(TelemetryOperationType operation, std::chrono::nanoseconds latency,
                        const QuarnError* error) override;
  void emit_statement_log(StatementMetrics metrics, std::chrono::nanoseconds total_latency,
                          const QuarnError* error) override;
  boost::asio::awaitable<void> close() override;

  const TelemetryClientLease& lease() const { return *lease_; }

 private:
  FrontendLogEvent event_frame(const QuarnError* error, std::chrono::nanoseconds latency);

  std::shared_ptr<TelemetryClientLease> lease_;
  std::shared_ptr<const TelemetryContext> context_;
  RuntimeHandle runtime_;  // where an unclosed handle's release runs
  std::atomic<std::uint64_t> event_seq_{1};
};

// --- Pieces of the set-up, exposed for tests ---------------------------------

// The organisation id as a signed 64-bit decimal ("+"/"-" allowed); 0 for
// absent, empty, malformed or out-of-range text.
std::int64_t parse_workspace_id(const std::optional<std::string>& org_id);
// Defaults (with the real OS name and architecture), then each supplied text.
DriverSystemConfiguration build_system_configuration(const std::optional<TelemetryDriverTexts>& texts);
DriverConnectionParameters build_connection_params(const TelemetryConnectionTarget& target,
                                                   TelemetryAuthChoice auth);
std::string_view auth_type_text(TelemetryAuthChoice auth) noexcept;
// Telemetry is on only when enabled with a non-zero batch size, flush
// interval and close-flush timeout.
bool telemetry_gate(const TelemetryConfig& config);

}  // namespace quarn::telemetry
