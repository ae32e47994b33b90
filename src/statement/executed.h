// ExecutedStatement: the handle a synchronous execute returns.
//
// It owns the result of one finished server statement (its `ResultStream`),
// the statement id and the final status with the modified-row count, and the
// duty to close the server statement exactly once from this client: when the
// caller closes it, when the stream reports its end, or, if neither
// happened, when the handle is destroyed (a fire-and-forget close posted to
// the session's runtime).
//
// Two flags are shared with the parent `Statement`:
// - `valid` (only goes true -> false): cleared when the Statement executes
//   or submits again, is closed or is destroyed. An invalidated handle
//   refuses cancel but still delivers its batches and can be closed.
// - `closed` (only goes false -> true): set once this client has closed the
//   server statement or taken charge of closing it. Whoever turns it from
//   false to true with an atomic exchange (close, the background close
//   here, or the Statement retiring the handle) sends the one DELETE; a
//   close whose DELETE fails sets it back.
//
// Thread safety: one caller at a time (next_batch, close and cancel take the
// handle exclusively); the flags may change concurrently from the parent's
// thread. Every operation is an awaitable that borrows the handle: the handle
// must outlive it. Abandoning an operation drops its request in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <boost/asio/awaitable.hpp>

#include "client/rest_records.h"
#include "quarn_error.h"
#include "reader/result_stream.h"
#include "session.h"

namespace quarn::statement {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

class ExecutedStatement {
 public:
  // `closed` must already be true when the server reported the statement
  // CLOSED. `stream` must not be null.
  ExecutedStatement(std::shared_ptr<SessionShared> session, std::string statement_id,
                    SharedFlag valid, std::unique_ptr<reader::ResultStream> stream,
                    client::StatementStatus status, SharedFlag closed);
  ExecutedStatement(const ExecutedStatement&) = delete;
  ExecutedStatement& operator=(const ExecutedStatement&) = delete;
  // Abandons the result, starts close_in_background, then releases the
  // stream (which emits the statement's telemetry record if still pending).
  // Never waits for the server.
  ~ExecutedStatement();

  // The next batch (shared buffers, no copy), nullptr at the end of the
  // result. The first end starts the background close. The validity flag is
  // not consulted. A stream error (the statement's: not retryable, with its
  // id as `query_id`) is returned, and again on every later call; nothing
  // is closed then.
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch();

  // Abandons the result (ResultStream::abandon: its background work starts
  // no further request, later reads fail) before anything else, emits the
  // telemetry record if still pending, then closes the server statement
  // unless it is closed already. A failed DELETE is returned and leaves the
  // handle open, so a later close or the drop tries again.
  boost::asio::awaitable<Status> close();

  // Asks the server to cancel the statement (POST ".../cancel"), whether or
  // not it was closed. Refused with kind InvalidStatementHandle, without a
  // request, once the parent Statement has invalidated the handle.
  //
  // The errors of close and cancel carry the statement id as `query_id` and
  // keep their `retryable`: repeating a close or a cancel never runs the
  // statement again.
  boost::asio::awaitable<Status> cancel();

  // Starts the fire-and-forget close at most once; never waits, never fails.
  void close_in_background() noexcept;

  const std::string& statement_id() const noexcept { return statement_id_; }
  const client::StatementStatus& status() const noexcept { return status_; }
  std::optional<std::int64_t> num_modified_rows() const noexcept { return status_.num_modified_rows; }
  bool valid() const noexcept { return valid_->load(); }
  bool closed() const noexcept { return closed_->load(); }
  const std::shared_ptr<arrow::Schema>& schema() const { return stream_->schema(); }
  reader::ResultStream& result_stream() noexcept { return *stream_; }

 private:
  const std::shared_ptr<SessionShared> session_;
  const std::string statement_id_;
  const SharedFlag valid_;
  std::unique_ptr<reader::ResultStream> stream_;
  const client::StatementStatus status_;
  const SharedFlag closed_;
};

}  // namespace quarn::statement
