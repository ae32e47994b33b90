// The per-statement telemetry recorder interface. Statements, result streams
// and catalog calls report to it; it emits one usage record at the end.
// A session with telemetry off hands out NoopStatementTelemetry, so callers
// never test whether telemetry is on.
//
// Thread safety: shared; any holder may call any operation from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quarn_error.h"
#include "telemetry/chunk_details.h"
#include "telemetry/enums.h"

namespace quarn::telemetry {

class StatementTelemetry {
 public:
  virtual ~StatementTelemetry() = default;
  virtual void set_statement_id(std::string_view statement_id) = 0;
  virtual void set_result_format(TelemetryExecutionResultFormat format, bool is_compressed) = 0;
  virtual void record_status_poll(std::chrono::nanoseconds duration) = 0;
  virtual void mark_result_ready() = 0;
  virtual void mark_consumed() = 0;
  virtual void set_chunk_details(const ChunkDetails& details) = 0;
  // Emits the record once; later calls do nothing.
  virtual void emit(const QuarnError* error) = 0;
};

class NoopStatementTelemetry final : public StatementTelemetry {
 public:
  void set_statement_id(std::string_view) override {}
  void set_result_format(TelemetryExecutionResultFormat, bool) override {}
  void record_status_poll(std::chrono::nanoseconds) override {}
  void mark_result_ready() override {}
  void mark_consumed() override {}
  void set_chunk_details(const ChunkDetails&) override {}
  void emit(const QuarnError*) override {}
};

class SessionTelemetry;
struct StatementMetrics;

// The recording implementation: keeps the statement's metrics and emits one
// event through the session's telemetry handle at the end. Recording
// operations are short critical sections; emit releases the lock before it
// calls the handle.
class StatementTelemetryRecorder final : public StatementTelemetry {
 public:
  using Clock = std::chrono::steady_clock;

  StatementTelemetryRecorder(std::shared_ptr<SessionTelemetry> session, TelemetryStatementType statement_type,
                             TelemetryOperationType operation_type);
  ~StatementTelemetryRecorder() override;

  void set_statement_id(std::string_view statement_id) override;
  void set_result_format(TelemetryExecutionResultFormat format, bool is_compressed) override;
  void record_status_poll(std::chrono::nanoseconds duration) override;
  // Only the first call counts.
  void mark_result_ready() override;
  // The last call counts; zero when no batch was ever handed out.
  void mark_consumed() override;
  void set_chunk_details(const ChunkDetails& details) override;
  // One event per recorder, whatever the number of calls or threads. When no
  // statement id was set, the error's query id (if any) stands in for it.
  void emit(const QuarnError* error) override;

 private:
  std::shared_ptr<SessionTelemetry> session_;  // keeps the handle alive
  std::mutex mu_;
  std::unique_ptr<StatementMetrics> metrics_;  // guarded by mu_
  const Clock::time_point start_;
  std::optional<Clock::time_point> ready_at_;  // guarded by mu_
  std::atomic<bool> emitted_{false};
};

// A recorder for one statement execution or catalog call: recording when the
// session's telemetry is on (its handle has a context), no-op otherwise.
// Callers pass (SQL, EXECUTE_STATEMENT) for a synchronous execute (and the
// session's own statements), (SQL, EXECUTE_STATEMENT_ASYNC) for a submit,
// and (METADATA, LIST_...) for catalog calls (TYPE_UNSPECIFIED for
// procedures and procedure columns). A null handle gives the no-op recorder.
std::shared_ptr<StatementTelemetry> statement_telemetry_for(const std::shared_ptr<SessionTelemetry>& session,
                                                            TelemetryStatementType statement_type,
                                                            TelemetryOperationType operation_type);

}  // namespace quarn::telemetry
