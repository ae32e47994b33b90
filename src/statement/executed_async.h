// ExecutedAsyncStatement: the handle of a statement that runs on the server
// while the caller does other work.
//
// Two roads lead here: `Statement::submit` (`from_submit`), right after the
// server accepted the statement, and the session's re-attach by id
// (`create`), after one status read. Through the handle the caller reads the
// status once (`status`), waits for the end (`await_result`), takes the
// result of a finished statement (`fetch_result`), cancels (`cancel`) and
// closes (`close`).
//
// A submitted handle owns the server statement: it may cancel it, cancels it
// in the background when a wait is abandoned or gives up, and closes it when
// closed or destroyed. Closing or destroying it first stops the requests of
// the result streams it handed out (StatementResults::statement_closed, which
// it shares with its Statement): a stream the caller still holds reads what
// it has, then ends with the error that says the statement was closed. A
// re-attached handle is read-only: it never cancels and never closes.
//
// Flags shared with the parent Statement (submitted handles only): `valid`
// (cleared when the parent executes or submits again, is closed or is
// destroyed; status, await_result, fetch_result and cancel then fail with
// kind InvalidStatementHandle) and `closed` (whoever turns it from false to
// true with an atomic exchange sends the one DELETE; a close whose DELETE
// fails sets it back).
//
// Thread safety: every operation needs only shared access; status,
// await_result, fetch_result, cancel and close may run at the same time from
// several threads. The handle must outlive each operation. Abandoning an
// operation (destroying or cancelling the awaiting coroutine) drops its
// request in flight; an abandoned await_result of a submitted handle also
// cancels the statement in the background.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/rest_records.h"
#include "quarn_error.h"
#include "reader/result_stream.h"
#include "session.h"
#include "statement/executed.h"
#include "statement/results.h"
#include "telemetry/statement_telemetry.h"

namespace quarn::statement {

// What one status read found. `error` is set exactly for Failed.
struct StatementOutcome {
  enum class Kind : std::uint8_t { Pending, Running, Succeeded, Failed, Canceled, Closed };
  Kind kind = Kind::Pending;
  std::optional<QuarnError> error;
};

std::string_view to_string(StatementOutcome::Kind kind) noexcept;

// The outcome of a status record. FAILED carries the record's SqlError
// (client::statement_failure: its error message, "Unknown error" without
// one; the record's 5-byte sql_state or else the SQLSTATE found in the
// message; the error code; the server details) with `statement_id` as
// query_id.
StatementOutcome outcome_of(const client::StatementStatus& status, std::string_view statement_id);

class ExecutedAsyncStatement {
 public:
  using StreamPtr = std::unique_ptr<reader::ResultStream>;

  // For Statement::submit: `valid` true and `closed` false, both shared with
  // the Statement, and so are `results` (a fresh set when null); `status` as
  // the submit's answer; the statement's recorder.
  static std::unique_ptr<ExecutedAsyncStatement> from_submit(
      std::shared_ptr<SessionShared> session, std::string statement_id, SharedFlag valid,
      SharedFlag closed, client::StatementStatus status,
      std::shared_ptr<telemetry::StatementTelemetry> telemetry,
      std::shared_ptr<StatementResults> results = nullptr);

  // For the session's re-attach by id: read-only, never cancels or closes,
  // reports no telemetry.
  static std::unique_ptr<ExecutedAsyncStatement> create(std::shared_ptr<SessionShared> session,
                                                        std::string statement_id,
                                                        client::StatementStatus status);

  ExecutedAsyncStatement(const ExecutedAsyncStatement&) = delete;
  ExecutedAsyncStatement& operator=(const ExecutedAsyncStatement&) = delete;
  // Emits the telemetry record unless a result stream took the recorder
  // over, then (submitted handles) stops the requests of the result streams
  // it handed out and starts the one background close unless the statement
  // is closed or being closed. Never waits for the server.
  ~ExecutedAsyncStatement();

  // status, await_result and fetch_result never return an error with
  // `retryable` set: the statement exists on the server, and a caller that
  // ran it again could run it twice. Their errors, and those of the result
  // streams they hand out, carry the statement id as `query_id`. So do the
  // errors of cancel and close, which keep their `retryable`: repeating a
  // cancel or a close never runs the statement again.

  // One status read (GET "/statements/{id}"). A FAILED statement is an
  // outcome, not an error.
  boost::asio::awaitable<Result<StatementOutcome>> status();

  // Polls every poll_interval until the statement ends or poll_timeout has
  // passed (Timeout). SUCCEEDED and CLOSED give the result stream; FAILED
  // its SqlError; CANCELED a Cancelled error; CLOSED without a result (the
  // server closed it before the result was read) NotFound. Every wait is a
  // timer wait that honours the awaiting coroutine's cancellation.
  boost::asio::awaitable<Result<StreamPtr>> await_result();

  // The result of a finished statement, without waiting; a statement still
  // pending or running is refused with kind InvalidArgument, one closed on
  // the server before its result was read with NotFound.
  boost::asio::awaitable<Result<StreamPtr>> fetch_result();

  // POST ".../cancel". Refused without a request when invalidated, or when
  // the handle is re-attached.
  boost::asio::awaitable<Status> cancel();

  // Emits the telemetry record (once), stops the requests of the result
  // streams a submitted handle handed out, then closes the server statement
  // unless closed. A failed DELETE is returned and leaves the handle open.
  boost::asio::awaitable<Status> close();

  const std::string& statement_id() const noexcept { return statement_id_; }
  const std::shared_ptr<SessionShared>& session() const noexcept { return session_; }
  // A copy of the last status this handle saw.
  client::StatementStatus last_status() const;
  bool attached() const noexcept { return attached_; }
  bool valid() const noexcept { return valid_->load(); }
  bool closed() const noexcept { return closed_->load(); }

 private:
  ExecutedAsyncStatement(std::shared_ptr<SessionShared> session, std::string statement_id,
                         SharedFlag valid, SharedFlag closed, client::StatementStatus status,
                         std::shared_ptr<telemetry::StatementTelemetry> telemetry, bool attached,
                         std::shared_ptr<StatementResults> results);

  boost::asio::awaitable<Result<StatementOutcome>> status_impl();
  boost::asio::awaitable<Status> cancel_impl();
  boost::asio::awaitable<Result<StreamPtr>> await_impl();
  boost::asio::awaitable<Result<StreamPtr>> result_for_state();
  // Records a status record read by status or await_result.
  void remember(const client::StatementStatus& status);
  QuarnError cancelled_error(const client::StatementStatus& status) const;
  // A public operation's failure: the statement exists on the server, so the
  // error is the statement's (not retryable, naming it); the statement's
  // telemetry records it.
  template <class T>
  void report_failure(Result<T>& out);

  const std::shared_ptr<SessionShared> session_;
  const std::string statement_id_;
  const SharedFlag valid_;
  const SharedFlag closed_;
  mutable std::mutex status_mutex_;
  // Guarded by status_mutex_, held only to copy a record in or out.
  client::StatementStatus last_status_;
  const std::shared_ptr<telemetry::StatementTelemetry> telemetry_;
  const bool attached_;
  // The streams handed out by result_for_state; never null.
  const std::shared_ptr<StatementResults> results_;
  // Set once a result stream built here has received the recorder.
  std::atomic<bool> telemetry_handed_off_{false};
};

}  // namespace quarn::statement
