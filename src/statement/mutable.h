// Statement: the mutable statement a caller owns on an open session, and the
// owner of everything that runs on its behalf.
//
// It holds the `StatementSpec` that says what runs next, remembers the server
// statement it started last together with the `valid` and `closed` flags of
// the handle it gave out for it (it does not hold the handle), and owns the
// shared `CancelState` through which a `StatementCanceller` on another thread
// reaches the statement that is running.
//
// Each execute or submit first retires the handle it tracks: the handle is
// invalidated, the requests of the results it handed out are stopped
// (StatementResults::statement_closed: what they already hold may still be
// read), and its server statement is closed in the background, unless the
// handle closed it or took charge of closing it already (an atomic exchange
// on `closed` decides, so exactly one DELETE is sent). `close` does the same
// and ends the Statement. Destroying a Statement without `close` only
// invalidates its last handle, which then still closes its own statement.
//
// Thread safety: one caller at a time. execute, submit and close need
// exclusive use of the Statement for their whole duration, and the Statement
// must outlive the awaitables they return. The CancelState is the only part
// other threads touch (through cancellers).
//
// Abandoning an execute (destroying or cancelling the awaiting coroutine)
// while it waits for the server returns at once and cancels the server
// statement in the background: at once when the server has issued its id,
// otherwise the moment the first answer brings it (the first request is
// left to finish; cutting it off would leave a statement nobody can reach).
// A canceller's cancel that comes before the id is remembered the same way.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"
#include "session.h"
#include "statement/canceller.h"
#include "statement/executed.h"
#include "statement/executed_async.h"
#include "statement/results.h"
#include "statement/spec.h"

namespace quarn::statement {

class Statement {
 public:
  // A fresh statement: empty StatementSpec, nothing tracked, an empty
  // CancelState. Sends nothing.
  static Statement create(Session session);

  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Invalidates the last handle (stores false into its `valid`); sends
  // nothing and leaves `closed` alone.
  ~Statement();

  StatementSpec& spec() noexcept { return spec_; }
  const StatementSpec& spec() const noexcept { return spec_; }

  // Runs the statement to its end on the server and hands back its result,
  // read through the session's reader factory. Errors: the StatementSpec's
  // (InvalidArgument, nothing sent), the transport's (a FAILED statement
  // SqlError, a canceled one Cancelled, a wait past the session's poll
  // timeout Timeout), the reader factory's (the statement is closed first),
  // and those of building the result stream or reading its DML counts; a
  // statement the server closed before its result was read is NotFound. A
  // failure after the server issued an id also cancels that statement in
  // the background, has `retryable` clear (the statement exists there, so
  // running it again could run it twice) and carries the id as `query_id`;
  // so do the errors of the returned handle's result stream.
  boost::asio::awaitable<Result<std::unique_ptr<ExecutedStatement>>> execute();

  // Starts the statement on the server without waiting (one POST with
  // wait_timeout "0s", on_wait_timeout "CONTINUE").
  boost::asio::awaitable<Result<std::unique_ptr<ExecutedAsyncStatement>>> submit();

  // A detached canceller sharing this statement's CancelState.
  StatementCanceller canceller() const { return StatementCanceller(session_.shared(), cancel_state_); }

  // Retires the tracked handle: invalidates it, stops the requests of its
  // results (StatementResults::statement_closed) and, unless it already
  // closed or is closing its statement, closes that statement in the
  // background. Never waits for the server, never fails.
  void close_prior_executed() noexcept;

  // Abandons the results of the tracked handle (StatementResults::abandon),
  // for a front end that refuses the stream of a handle this Statement
  // retires or releases (the C interface): call it before the execute,
  // submit, close or release that retires it. From the return on no
  // request of those results leaves the process. Sends nothing.
  void abandon_results() noexcept;

  // Retires the tracked handle and ends the Statement. Never waits for the
  // server; always succeeds.
  boost::asio::awaitable<Status> close() &&;

  // The id of the server statement this Statement tracks, if any.
  const std::optional<std::string>& current_statement_id() const noexcept {
    return current_statement_id_;
  }
  const Session& session() const noexcept { return session_; }

 private:
  explicit Statement(Session session);

  boost::asio::awaitable<Result<std::unique_ptr<ExecutedStatement>>> execute_steps(
      std::shared_ptr<telemetry::StatementTelemetry> recorder);
  boost::asio::awaitable<Result<std::unique_ptr<ExecutedAsyncStatement>>> submit_steps(
      std::shared_ptr<telemetry::StatementTelemetry> recorder);
  void track(const std::string& statement_id, SharedFlag valid, SharedFlag closed,
             std::shared_ptr<StatementResults> results);
  void release() noexcept;

  StatementSpec spec_;
  // These three are present together, for the last statement the server
  // accepted from this Statement, and emptied together by
  // close_prior_executed.
  std::optional<std::string> current_statement_id_;
  Session session_;
  // Never null (except in a moved-from Statement).
  std::shared_ptr<CancelState> cancel_state_;
  SharedFlag tracked_valid_;
  SharedFlag tracked_closed_;
  // The results of the tracked handle; present with the two flags.
  std::shared_ptr<StatementResults> tracked_results_;
};

}  // namespace quarn::statement
