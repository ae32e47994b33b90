/*
 * Drives a ResultReader for one consumer: the schema is awaited once at creation, then next_batch
 * pulls batches. It replays a held-back batch first and latches the end or the first error.
 * Telemetry is reported once per attached recorder, by finish_telemetry at the end or on an error,
 * or by flush_telemetry when the stream is released. Releasing abandons the reader, drops the
 * state and starts the optional statement close.
 */
#include "reader/result_stream.h"

#include "logging/log.h"

namespace quarn::reader {

namespace {

// A reader's error as the stream returns it.
QuarnError stream_error(QuarnError error, const std::string& statement_id) {
  // A client-made result (empty id) returns the reader's error as the reader gave it.
  if (statement_id.empty()) return error;
  return std::move(error).of_statement(statement_id);
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<ResultStream>>> ResultStream::from_reader(
    std::unique_ptr<ResultReader> reader, std::string statement_id) {
  auto schema = co_await reader->schema();
  if (!schema) co_return fail(stream_error(std::move(schema).error(), statement_id));
  auto state = std::make_unique<State>();
  state->schema = std::move(*schema);
  state->reader = std::move(reader);
  state->statement_id = std::move(statement_id);
  co_return std::unique_ptr<ResultStream>(new ResultStream(std::move(state)));
}

boost::asio::awaitable<Result<std::unique_ptr<ResultStream>>> ResultStream::open(
    std::string statement_id, std::unique_ptr<ResultReader> reader,
    CloseStatementFn close_statement) {
  // statement_id is passed as a copy because it is still needed for the close guard below.
  auto stream = co_await from_reader(std::move(reader), statement_id);
  if (!stream) co_return stream;
  // With an empty id no guard is installed, so release never calls close_statement.
  if (!statement_id.empty()) {
    (*stream)->state_->metadata_close =
        MetadataCloseGuard{std::move(statement_id), std::move(close_statement)};
  }
  co_return stream;
}

ResultStream& ResultStream::operator=(ResultStream&& other) noexcept {
  if (this != &other) {
    // The current state is released first, so its telemetry, reader and statement close are
    // handled before this takes over the other stream's state.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ResultStream::~ResultStream() { release(); }

void ResultStream::release() noexcept {
  if (!state_) return;
  try {
    flush_telemetry();
  } catch (...) {
    // A recorder must not throw; a destructor never lets it escape.
  }
  // A scheduling pass of the reader may still hold what releasing the
  // reader would free: abandoning stops its work now, not when it ends.
  abandon();
  // The state is moved out, so state_ is null from here on and a repeated release returns at its
  // first check.
  auto state = std::move(state_);
  state->reader.reset();
  state->schema.reset();
  state->current_batch.reset();
  state->held_back.reset();
  if (state->metadata_close) {
    auto guard = std::move(*state->metadata_close);
    state->metadata_close.reset();
    // The close runs at most once: the guard is moved out and reset before the call. Exceptions
    // from it are swallowed because release is noexcept.
    if (!guard.statement_id.empty() && guard.close_statement) {
      try {
        guard.close_statement(std::move(guard.statement_id));
      } catch (...) {
      }
    }
  }
  state->recorder.reset();
}

void ResultStream::abandon() noexcept {
  // The abandoned flag makes this idempotent, so the reader's abandon is reached at most once; the
  // same flag makes next_batch fail.
  if (!state_ || state_->abandoned) return;
  state_->abandoned = true;
  if (state_->reader) state_->reader->abandon();
}

void ResultStream::attach_recorder(std::shared_ptr<telemetry::StatementTelemetry> recorder) {
  state_->recorder = std::move(recorder);
  // Resetting both flags lets a newly attached recorder receive its own consumption mark and
  // record.
  state_->consumption_marked = false;
  state_->telemetry_emitted = false;
}

void ResultStream::set_current_batch(std::shared_ptr<arrow::RecordBatch> batch) {
  state_->current_batch = std::move(batch);
  if (state_->recorder) state_->recorder->mark_result_ready();
}

void ResultStream::finish_telemetry(const QuarnError* error) {
  auto details = state_->reader ? state_->reader->chunk_details() : std::nullopt;
  // Once a record has been emitted, later ends such as a repeated nullptr or a replayed error
  // report nothing more.
  if (!state_->recorder || state_->telemetry_emitted) return;
  if (details) state_->recorder->set_chunk_details(*details);
  if (!state_->consumption_marked) {
    state_->recorder->mark_consumed();
    state_->consumption_marked = true;
  }
  state_->recorder->emit(error);
  state_->telemetry_emitted = true;
}

void ResultStream::flush_telemetry() {
  if (!state_) return;
  auto details = state_->reader ? state_->reader->chunk_details() : std::nullopt;
  // If finish_telemetry already emitted, a flush on release adds nothing.
  if (!state_->recorder || state_->telemetry_emitted) return;
  if (details) state_->recorder->set_chunk_details(*details);
  state_->recorder->emit(nullptr);
  state_->telemetry_emitted = true;
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> ResultStream::next_batch() {
  State& s = *state_;
  // This is checked before held_back, so an abandoned stream never returns a batch, not even one
  // already held back.
  if (s.abandoned) {
    QuarnError closed = QuarnError::invalid_statement_handle();
    closed.message = "Result stream was closed";
    co_return fail(stream_error(std::move(closed), s.statement_id));
  }
  // A held-back batch is returned even after the stream has latched an error or its end.
  if (s.held_back) {
    auto batch = std::move(s.held_back);
    s.held_back.reset();
    set_current_batch(batch);
    co_return batch;
  }
  // A latched error is returned again as a copy and the reader is not asked.
  if (s.error) co_return fail(*s.error);
  // After the end every call returns nullptr again, and finish_telemetry reports nothing a second
  // time.
  if (s.finished) {
    finish_telemetry(nullptr);
    co_return std::shared_ptr<arrow::RecordBatch>{};
  }
  auto next = co_await s.reader->next_batch();
  if (!next) {
    // The error is turned into the statement's error once and kept, so every later call returns
    // the same one.
    s.error = stream_error(std::move(next).error(), s.statement_id);
    s.current_batch.reset();
    finish_telemetry(&*s.error);
    co_return fail(*s.error);
  }
  if (!*next) {
    s.current_batch.reset();
    s.finished = true;
    finish_telemetry(nullptr);
    co_return std::shared_ptr<arrow::RecordBatch>{};
  }
  set_current_batch(*next);
  co_return std::move(*next);
}

}  // namespace quarn::reader
