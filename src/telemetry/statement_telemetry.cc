/*
 * Records one statement's metrics and reports them as a single statement event through the session
 * handle. Recording calls update a heap-held StatementMetrics under a mutex, and ready time is
 * kept so that consumption is measured from it. emit runs at most once through an atomic flag: it
 * copies the metrics under the lock, adds total latency and a fallback statement id, then calls
 * the session outside the lock. The factory hands out a recorder only when the session handle has
 * a context, and a no-op recorder otherwise.
 */
#include "telemetry/statement_telemetry.h"

#include <limits>

#include "telemetry/session_telemetry.h"

namespace quarn::telemetry {

// StatementMetrics is held through a pointer because the header only declares it, which is also
// why the destructor is defined in this file.
StatementTelemetryRecorder::StatementTelemetryRecorder(std::shared_ptr<SessionTelemetry> session,
                                                       TelemetryStatementType statement_type,
                                                       TelemetryOperationType operation_type)
    : session_(std::move(session)), metrics_(std::make_unique<StatementMetrics>()), start_(Clock::now()) {
  metrics_->statement_type = statement_type;
  metrics_->operation_type = operation_type;
}

StatementTelemetryRecorder::~StatementTelemetryRecorder() = default;

void StatementTelemetryRecorder::set_statement_id(std::string_view statement_id) {
  std::lock_guard g(mu_);
  metrics_->statement_id = std::string(statement_id);
}

void StatementTelemetryRecorder::set_result_format(TelemetryExecutionResultFormat format, bool is_compressed) {
  std::lock_guard g(mu_);
  metrics_->result_format = format;
  metrics_->is_compressed = is_compressed;
}

void StatementTelemetryRecorder::record_status_poll(std::chrono::nanoseconds duration) {
  std::lock_guard g(mu_);
  // The count saturates at the int32 maximum while the latency sum keeps growing.
  if (metrics_->status_poll_count < std::numeric_limits<std::int32_t>::max()) ++metrics_->status_poll_count;
  metrics_->status_poll_latency += duration;
}

void StatementTelemetryRecorder::mark_result_ready() {
  std::lock_guard g(mu_);
  if (ready_at_) return;
  const auto now = Clock::now();
  metrics_->result_ready_latency = now - start_;
  ready_at_ = now;
}

void StatementTelemetryRecorder::mark_consumed() {
  std::lock_guard g(mu_);
  // Measured from the first mark_result_ready; zero if that was never called.
  metrics_->consumption_latency =
      ready_at_ ? std::chrono::nanoseconds(Clock::now() - *ready_at_) : std::chrono::nanoseconds::zero();
}

void StatementTelemetryRecorder::set_chunk_details(const ChunkDetails& details) {
  std::lock_guard g(mu_);
  metrics_->chunk_details = details;
}

void StatementTelemetryRecorder::emit(const QuarnError* error) {
  // The flag is set before building, so after a failure inside the try block later calls still do
  // nothing.
  if (emitted_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    StatementMetrics copy;
    {
      std::lock_guard g(mu_);
      // Copying under the lock and calling the session after releasing it means the session's work
      // never holds mu_.
      copy = *metrics_;
    }
    const auto total = Clock::now() - start_;
    // The statement id is filled from the error's query id only when no id was set.
    if (!copy.statement_id && error != nullptr && error->query_id) copy.statement_id = *error->query_id;
    session_->emit_statement_log(std::move(copy), total, error);
  } catch (...) {
    // Telemetry never fails the caller: the event is dropped.
  }
}

std::shared_ptr<StatementTelemetry> statement_telemetry_for(const std::shared_ptr<SessionTelemetry>& session,
                                                            TelemetryStatementType statement_type,
                                                            TelemetryOperationType operation_type) {
  // Only TelemetryRuntime returns a non-null context; a no-op handle or a null one gets the no-op
  // recorder.
  if (session && session->context()) {
    return std::make_shared<StatementTelemetryRecorder>(session, statement_type, operation_type);
  }
  return std::make_shared<NoopStatementTelemetry>();
}

}  // namespace quarn::telemetry
