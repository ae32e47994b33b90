// ResultStream: the pull stream of Arrow record batches that both front ends
// drain and the executed-statement handles own.
//
// One caller at a time: every operation takes the stream exclusively and the
// front ends serialise access. The attached telemetry recorder is shared with
// the statement and does its own locking.
//
// Once the reader fails, the stream stays failed: every later next_batch
// returns a copy of the same error without asking the reader again, so a
// caller can never go on past a gap and see a result with rows missing.
//
// A stream over a server statement's result knows the statement id: every
// error it returns (the schema's, a batch's) is that statement's error
// (QuarnError::of_statement), not retryable and naming the
// statement, whichever reader, chunk request or link fetch it came from.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"
#include "reader/result_reader.h"
#include "telemetry/statement_telemetry.h"

namespace quarn::reader {

class ResultStream {
 public:
  // Closes the server statement behind a catalog answer. Called at most once,
  // from the stream's destructor, with the statement id; it must not block
  // (the session posts a fire-and-forget close to its runtime and only logs a
  // failure).
  using CloseStatementFn = std::function<void(std::string statement_id)>;

  // Streams are handed out boxed (an awaitable's result must be default
  // constructible). Awaits the reader's schema once; on failure the reader is
  // released and the error returned. `statement_id`: the server statement
  // whose result the reader reads, empty for a result made on the client.
  static boost::asio::awaitable<Result<std::unique_ptr<ResultStream>>> from_reader(
      std::unique_ptr<ResultReader> reader, std::string statement_id = {});

  // from_reader of `statement_id`'s result, and when `statement_id` is not
  // empty the stream closes that statement through `close_statement` when
  // it is released (read or not).
  static boost::asio::awaitable<Result<std::unique_ptr<ResultStream>>> open(std::string statement_id,
                                                           std::unique_ptr<ResultReader> reader,
                                                           CloseStatementFn close_statement);

  ResultStream(ResultStream&&) noexcept = default;
  ResultStream& operator=(ResultStream&&) noexcept;
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;
  // Emits the telemetry record if not emitted yet (without a consumption
  // mark), abandons and releases the reader and starts the metadata close,
  // if any. Never waits for the server (abandoning waits only for a request
  // being written, see ResultReader::abandon), never throws.
  ~ResultStream();

  // The caller reads no more: the reader's background work starts no
  // request from now on (ResultReader::abandon). Every later next_batch
  // fails with InvalidStatementHandle "Result stream was closed". Synchronous and idempotent; the
  // stream and its telemetry stay as they are until released.
  void abandon() noexcept;

  // The reader's switch (ResultReader::result_switch), for the statement
  // handles that may stop the result's requests while it is read.
  std::shared_ptr<ResultSwitch> result_switch() const {
    return state_ && state_->reader ? state_->reader->result_switch() : nullptr;
  }

  // The schema the reader reported; never changes.
  const std::shared_ptr<arrow::Schema>& schema() const { return state_->schema; }

  // The server statement whose result this is, empty for a result made on
  // the client; never changes.
  const std::string& statement_id() const { return state_->statement_id; }

  // The next batch (shared column buffers, no copy), nullptr at the end and
  // on every call after it, or the error that ended the stream (again on
  // every later call). The stream keeps the batch as its current batch.
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch();

  // The batch the last next_batch returned (null before the first, at the end).
  const std::shared_ptr<arrow::RecordBatch>& current_batch() const { return state_->current_batch; }

  // A batch already read from the reader, returned by the next next_batch
  // before the reader is asked again.
  void hold_back(std::shared_ptr<arrow::RecordBatch> batch) { state_->held_back = std::move(batch); }

  // Installs the statement's recorder (releasing a previous one) and resets
  // the consumption and emission flags.
  void attach_recorder(std::shared_ptr<telemetry::StatementTelemetry> recorder);

  // Makes `batch` the current batch and marks the result ready.
  void set_current_batch(std::shared_ptr<arrow::RecordBatch> batch);

  // Reports the end of consumption (with the error that ended it), once per
  // attached recorder.
  void finish_telemetry(const QuarnError* error);

  // Emits the record if not yet emitted, without a consumption mark.
  void flush_telemetry();

 private:
  struct MetadataCloseGuard {
    std::string statement_id;
    CloseStatementFn close_statement;
  };

  struct State {
    std::shared_ptr<arrow::RecordBatch> current_batch;
    std::shared_ptr<arrow::RecordBatch> held_back;
    std::optional<MetadataCloseGuard> metadata_close;
    std::shared_ptr<telemetry::StatementTelemetry> recorder;
    bool consumption_marked = false;
    bool telemetry_emitted = false;
    std::shared_ptr<arrow::Schema> schema;
    // Present for the whole life of the stream.
    std::unique_ptr<ResultReader> reader;
    bool finished = false;
    // Set by abandon; the reader is not asked again.
    bool abandoned = false;
    // Set by the first reader error, already made the statement's error; the
    // stream never reads past it.
    std::optional<QuarnError> error;
    // Never changes; empty for a result made on the client.
    std::string statement_id;
  };

  explicit ResultStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
  void release() noexcept;

  // Null only in a moved-from stream.
  std::unique_ptr<State> state_;
};

}  // namespace quarn::reader
