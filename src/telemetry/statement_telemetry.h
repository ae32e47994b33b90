// The per-statement telemetry recorder interface. Statements, result streams
// and catalog calls report to it; it emits one usage record at the end.
// A session with telemetry off hands out NoopStatementTelemetry, so callers
// never test whether telemetry is on.
//
// Thread safety: shared; any holder may call any operation from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "quarn_error.h"
#include "reader/result_reader.h"

namespace quarn::telemetry {

enum class TelemetryExecutionResultFormat : std::uint8_t {
  FORMAT_UNSPECIFIED,
  INLINE_ARROW,
  INLINE_JSON,
  EXTERNAL_LINKS,
  COLUMNAR_INLINE,
};

class StatementTelemetry {
 public:
  virtual ~StatementTelemetry() = default;
  virtual void set_statement_id(std::string_view statement_id) = 0;
  virtual void set_result_format(TelemetryExecutionResultFormat format, bool is_compressed) = 0;
  virtual void record_status_poll(std::chrono::nanoseconds duration) = 0;
  virtual void mark_result_ready() = 0;
  virtual void mark_consumed() = 0;
  virtual void set_chunk_details(const reader::ChunkDetails& details) = 0;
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
  void set_chunk_details(const reader::ChunkDetails&) override {}
  void emit(const QuarnError*) override {}
};

}  // namespace quarn::telemetry
