/*
 * Implements the handle of a statement that runs on the server. status reads the state once,
 * await_result polls it on a timer until a terminal state, and both await_result and fetch_result
 * end in result_for_state, which turns the server's result into a ResultStream. status,
 * await_result and fetch_result pass their failures through report_failure, which makes the error
 * the statement's and records it in telemetry. The shared valid flag is checked before each
 * request. The shared closed flag, through close_once or an atomic exchange in the destructor,
 * decides which path sends the single DELETE. last_status_ changes only under status_mutex_, so
 * several threads may poll at once.
 */
#include "statement/executed_async.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/retry.h"
#include "logging/log.h"
#include "statement/background_internal.h"
#include "statement/dml_count.h"
#include "statement/finished.h"

namespace quarn::statement {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = StatementOutcome::Kind;

namespace {

constexpr std::string_view kDropCloseFailed =
    "fire-and-forget close_statement on ExecutedAsyncStatement::Drop failed; server-side "
    "resource reclaimed when the session closes";
constexpr std::string_view kAwaitCancelFailed =
    "fire-and-forget cancel_statement on await_result drop failed";

// Cancels an owned statement in the background when the await_result it
// lives in ends without reaching a terminal state: invalidated while
// polling, a failed status read, the time-out, or the caller abandoning the
// wait (the coroutine frame, and with it the guard, is destroyed).
class AwaitCancelGuard {
 public:
  // Holds references to the handle's own session_ and statement_id_, not copies; this holds only
  // because the handle outlives the await_result frame that owns the guard. With armed false (a
  // re-attached handle) the guard starts disarmed and never cancels.
  AwaitCancelGuard(const std::shared_ptr<SessionShared>& session, const std::string& statement_id,
                   bool armed)
      : session_(session), statement_id_(statement_id), disarmed_(!armed) {}
  AwaitCancelGuard(const AwaitCancelGuard&) = delete;
  AwaitCancelGuard& operator=(const AwaitCancelGuard&) = delete;
  ~AwaitCancelGuard() {
    // Runs on every exit from await_impl that did not disarm: invalidation, a failed read, the
    // time-out, or the frame being destroyed by an abandoned wait. It is fire-and-forget, so the
    // destructor does not wait for the server.
    if (!disarmed_) detail::spawn_cancel(*session_, statement_id_, kAwaitCancelFailed);
  }
  void disarm() noexcept { disarmed_ = true; }

 private:
  const std::shared_ptr<SessionShared>& session_;
  const std::string& statement_id_;
  bool disarmed_;
};

// True when the awaiting coroutine has been asked to stop. Awaiting this is
// allowed after cancellation; awaiting anything else would throw.
asio::awaitable<bool> abandoned() {
  // Querying the cancellation state does not throw after cancellation, unlike the other awaits.
  // Any cancellation type other than none counts as abandoned.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Kind cancelled, as a server cancel is, but the message tells the caller that the caller's own
// coroutine stopped the wait.
QuarnError abandoned_error() {
  QuarnError e = QuarnError::cancelled();
  e.message = "operation abandoned";
  return e;
}

// Only called when the result is not ready yet. Pending and Running are the expected answers, and
// any other state is reported as plain non-terminal.
std::string_view state_text(client::StatementState state) {
  switch (state) {
    case client::StatementState::Pending: return "Pending";
    case client::StatementState::Running: return "Running";
    default: return "non-terminal";
  }
}

}  // namespace

std::string_view to_string(StatementOutcome::Kind kind) noexcept {
  switch (kind) {
    case Kind::Pending: return "Pending";
    case Kind::Running: return "Running";
    case Kind::Succeeded: return "Succeeded";
    case Kind::Failed: return "Failed";
    case Kind::Canceled: return "Canceled";
    case Kind::Closed: return "Closed";
  }
  // Reached only for a value outside the enumerators, for example an integer cast into Kind.
  return "Pending";
}

// Only Failed builds an error. A state value that no case names also leaves the switch and is
// treated as Failed.
StatementOutcome outcome_of(const client::StatementStatus& status, std::string_view statement_id) {
  switch (status.state) {
    case client::StatementState::Pending: return {Kind::Pending, std::nullopt};
    case client::StatementState::Running: return {Kind::Running, std::nullopt};
    case client::StatementState::Succeeded: return {Kind::Succeeded, std::nullopt};
    case client::StatementState::Closed: return {Kind::Closed, std::nullopt};
    case client::StatementState::Canceled: return {Kind::Canceled, std::nullopt};
    case client::StatementState::Failed: break;
  }
  QuarnError e = client::statement_failure(status);
  e.query_id = std::string(statement_id);
  return {Kind::Failed, std::move(e)};
}

std::unique_ptr<ExecutedAsyncStatement> ExecutedAsyncStatement::from_submit(
    std::shared_ptr<SessionShared> session, std::string statement_id, SharedFlag valid,
    SharedFlag closed, client::StatementStatus status,
    std::shared_ptr<telemetry::StatementTelemetry> telemetry,
    std::shared_ptr<StatementResults> results) {
  // The constructor is private, so the handle is built with new inside this member rather than
  // with make_unique. attached false makes this handle the owner of the server statement.
  return std::unique_ptr<ExecutedAsyncStatement>(new ExecutedAsyncStatement(
      std::move(session), std::move(statement_id), std::move(valid), std::move(closed),
      std::move(status), std::move(telemetry), /*attached=*/false, std::move(results)));
}

std::unique_ptr<ExecutedAsyncStatement> ExecutedAsyncStatement::create(
    std::shared_ptr<SessionShared> session, std::string statement_id,
    client::StatementStatus status) {
  // Both flags start true. valid true lets reads run. closed true means the destructor's exchange
  // returns true at once, so no DELETE is sent for a statement this handle does not own.
  return std::unique_ptr<ExecutedAsyncStatement>(new ExecutedAsyncStatement(
      std::move(session), std::move(statement_id), std::make_shared<std::atomic<bool>>(true),
      std::make_shared<std::atomic<bool>>(true), std::move(status),
      std::make_shared<telemetry::NoopStatementTelemetry>(), /*attached=*/true, nullptr));
}

ExecutedAsyncStatement::ExecutedAsyncStatement(
    std::shared_ptr<SessionShared> session, std::string statement_id, SharedFlag valid,
    SharedFlag closed, client::StatementStatus status,
    std::shared_ptr<telemetry::StatementTelemetry> telemetry, bool attached,
    std::shared_ptr<StatementResults> results)
    : session_(std::move(session)),
      statement_id_(std::move(statement_id)),
      valid_(std::move(valid)),
      closed_(std::move(closed)),
      last_status_(std::move(status)),
      telemetry_(std::move(telemetry)),
      attached_(attached),
      results_(results ? std::move(results) : std::make_shared<StatementResults>()) {}

// The telemetry emit is wrapped because a destructor must not throw. It is skipped once
// result_for_state has handed the recorder to a stream. An attached handle stops here and touches
// neither the results nor the closed flag.
ExecutedAsyncStatement::~ExecutedAsyncStatement() {
  try {
    if (!telemetry_handed_off_.load()) telemetry_->emit(nullptr);
  } catch (...) {
  }
  if (attached_) return;
  // Before the DELETE, as close does.
  results_->statement_closed();
  // The exchange makes the destructor, close and the parent Statement race safely, so only the
  // first one to flip the flag spawns the DELETE.
  if (closed_->exchange(true)) return;
  try {
    detail::spawn_close(*session_, statement_id_, kDropCloseFailed);
  } catch (...) {
  }
}

// Returns a copy under the lock, because remember or the DML count read in result_for_state may
// write concurrently.
client::StatementStatus ExecutedAsyncStatement::last_status() const {
  std::lock_guard lock(status_mutex_);
  return last_status_;
}

void ExecutedAsyncStatement::remember(const client::StatementStatus& status) {
  std::lock_guard lock(status_mutex_);
  last_status_ = status;
}

QuarnError ExecutedAsyncStatement::cancelled_error(const client::StatementStatus& status) const {
  QuarnError e = QuarnError::cancelled();
  e.message = fmt::format("Statement {} was cancelled", statement_id_);
  e.query_id = statement_id_;
  return std::move(e).with_server_details(status);
}

template <class T>
void ExecutedAsyncStatement::report_failure(Result<T>& out) {
  // A success is left untouched. A failure is rewrapped by of_statement and then emitted, so
  // telemetry sees the final form of the error.
  if (out) return;
  out = fail(std::move(out).error().of_statement(statement_id_));
  telemetry_->emit(&out.error());
}

asio::awaitable<Result<StatementOutcome>> ExecutedAsyncStatement::status() {
  Result<StatementOutcome> out = co_await status_impl();
  report_failure(out);
  co_return out;
}

asio::awaitable<Result<StatementOutcome>> ExecutedAsyncStatement::status_impl() {
  // Refused before any request, so an invalidated handle costs no round trip.
  if (!valid_->load()) co_return fail(detail::invalidated_handle_error());
  const auto started = Clock::now();
  QUARN_CO_ASSIGN_OR_RETURN(client::StatementResponse response,
                            co_await read_status(*session_, statement_id_));
  // Poll latency is recorded only for a successful read, because the macro returns before this
  // line on failure.
  telemetry_->record_status_poll(Clock::now() - started);
  remember(response.status);
  // The id the server reports is preferred, and the handle's own id is used when the response
  // leaves it empty.
  StatementOutcome outcome = outcome_of(
      response.status, response.statement_id.empty() ? statement_id_ : response.statement_id);
  // Failed and Canceled are returned as outcomes, not errors, but are still emitted to telemetry
  // here.
  if (outcome.kind == Kind::Failed) {
    telemetry_->emit(&*outcome.error);
  } else if (outcome.kind == Kind::Canceled) {
    QuarnError cancelled = cancelled_error(response.status);
    telemetry_->emit(&cancelled);
  }
  co_return outcome;
}

asio::awaitable<Result<ExecutedAsyncStatement::StreamPtr>> ExecutedAsyncStatement::await_result() {
  Result<StreamPtr> out = co_await await_impl();
  report_failure(out);
  co_return out;
}

asio::awaitable<Result<ExecutedAsyncStatement::StreamPtr>> ExecutedAsyncStatement::await_impl() {
  if (!valid_->load()) co_return fail(detail::invalidated_handle_error());
  // Copied once, so poll_timeout and poll_interval stay fixed for the whole wait even if the
  // transport's config changes.
  const client::TransportConfig config = session_->transport->config();
  const auto started = Clock::now();
  AwaitCancelGuard guard(session_, statement_id_, /*armed=*/!attached_);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Checked on every round because the parent Statement may invalidate the handle while this
    // waits. Returning here lets the armed guard cancel the statement.
    if (!valid_->load()) co_return fail(detail::invalidated_handle_error());
    const auto poll_started = Clock::now();
    Result<client::StatementResponse> response = co_await read_status(*session_, statement_id_);
    // Checked right after the read so that an abandoned coroutine returns before awaiting anything
    // that would throw.
    if (co_await abandoned()) co_return fail(abandoned_error());
    if (!response) co_return fail(std::move(response).error());
    telemetry_->record_status_poll(Clock::now() - poll_started);
    remember(response->status);
    StatementOutcome outcome = outcome_of(
        response->status, response->statement_id.empty() ? statement_id_ : response->statement_id);
    // Each terminal state disarms the guard before returning, so a finished statement is never
    // cancelled. Succeeded and Closed then fetch the result without another wait.
    switch (outcome.kind) {
      case Kind::Failed:
        guard.disarm();
        co_return fail(std::move(*outcome.error));
      case Kind::Canceled:
        guard.disarm();
        co_return fail(cancelled_error(response->status));
      case Kind::Succeeded:
      case Kind::Closed:
        guard.disarm();
        co_return co_await result_for_state();
      case Kind::Pending:
      case Kind::Running:
        break;
    }
    // Checked only after a non-terminal read, so a statement that finishes on the last read still
    // yields its result. Elapsed time is measured from before the first read. The Timeout return
    // leaves the guard armed, so the statement is cancelled.
    if (Clock::now() - started > config.poll_timeout) {
      QuarnError e = QuarnError::timeout();
      e.message = fmt::format("Statement {} did not reach a terminal state within {}",
                              statement_id_, client::debug_duration(config.poll_timeout));
      e.query_id = statement_id_;
      co_return fail(std::move(e));
    }
    timer.expires_after(config.poll_interval);
    // as_tuple turns a cancelled timer into an error code instead of an exception. Either the
    // error code or a cancelled coroutine ends the wait as abandoned.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || co_await abandoned()) co_return fail(abandoned_error());
  }
}

asio::awaitable<Result<ExecutedAsyncStatement::StreamPtr>> ExecutedAsyncStatement::fetch_result() {
  // Plain statements around each co_await: gcc 12 mishandles a co_await
  // inside a conditional expression.
  Result<StreamPtr> out = fail(detail::invalidated_handle_error());
  // No guard and no polling: a statement that is not finished comes back from result_for_state as
  // InvalidArgument.
  if (valid_->load()) {
    out = co_await result_for_state();
  }
  report_failure(out);
  co_return out;
}

asio::awaitable<Result<ExecutedAsyncStatement::StreamPtr>> ExecutedAsyncStatement::result_for_state() {
  // An empty optional in a successful read means the server has no result yet because the
  // statement is not terminal.
  Result<std::optional<client::StatementResponse>> read =
      co_await session_->transport->get_statement_result(statement_id_);
  if (!read) {
    // The server has no such statement (it was closed there before its
    // result was read, or is unknown): nothing is left for this client to
    // close.
    if (read.error().kind == ErrorKind::NotFound) closed_->store(true);
    co_return fail(std::move(read).error());
  }
  std::optional<client::StatementResponse> answer = std::move(*read);
  if (!answer) {
    // Name the state with one more read; its failure only blurs the text.
    std::string_view state = "non-terminal";
    // The second read only refines the message. If it fails, the text says non-terminal and the
    // error stays InvalidArgument.
    Result<client::StatementResponse> again =
        co_await session_->transport->get_statement_status(statement_id_);
    if (again) state = state_text(again->status.state);
    QuarnError e = QuarnError::invalid_argument();
    e.message = fmt::format(
        "Statement {} is not terminal yet (status: {}); call await_result() to block until "
        "done, or poll status() and re-call fetch_result() once it reports Succeeded / Closed",
        statement_id_, state);
    co_return fail(std::move(e));
  }
  // The statement belongs to whoever submitted it: a reader failure closes
  // nothing.
  QUARN_CO_ASSIGN_OR_RETURN(FinishedResult finished,
                            read_finished(*session_->reader_factory, std::move(*answer)));
  // At once: the reader's requests may already run, and a close of the
  // statement from another thread must reach them.
  results_->add(finished.reader->result_switch());
  telemetry_->set_result_format(finished.result_format, finished.compressed);
  // The server already closed the statement, so the flag is set and no path sends a DELETE.
  if (finished.response.status.state == client::StatementState::Closed) closed_->store(true);
  QUARN_CO_ASSIGN_OR_RETURN(
      StreamPtr stream,
      co_await reader::ResultStream::from_reader(std::move(finished.reader), statement_id_));
  // The count may already be known from a status read, and the lock is held only to copy the flag
  // out.
  bool has_count = false;
  {
    std::lock_guard lock(status_mutex_);
    has_count = last_status_.num_modified_rows.has_value();
  }
  if (!has_count) {
    // Read before the recorder is attached: an empty result then reports its
    // end when the consumer reaches it, not now.
    QUARN_CO_ASSIGN_OR_RETURN(std::optional<std::int64_t> count, co_await read_dml_counts(*stream));
    // A result that carries no count leaves num_modified_rows empty.
    if (count) {
      std::lock_guard lock(status_mutex_);
      last_status_.num_modified_rows = count;
    }
  }
  // The recorder is attached only after the count read, and ownership of the telemetry record
  // passes to the stream.
  stream->attach_recorder(telemetry_);
  // A result with a batch ready marks telemetry at once; an empty one reports later, when the
  // consumer reaches its end.
  if (stream->current_batch()) telemetry_->mark_result_ready();
  // From here on the destructor no longer emits, because the stream emits the record.
  telemetry_handed_off_.store(true);
  co_return stream;
}

asio::awaitable<Status> ExecutedAsyncStatement::cancel() {
  Status out = co_await cancel_impl();
  // Uses naming_statement rather than report_failure, so a cancel error keeps its retryable flag
  // and is not emitted to telemetry here.
  if (!out) out = fail(std::move(out).error().naming_statement(statement_id_));
  co_return out;
}

asio::awaitable<Status> ExecutedAsyncStatement::cancel_impl() {
  if (!valid_->load()) co_return fail(detail::invalidated_handle_error());
  // A re-attached handle does not own the statement, so a cancel is refused without any request.
  if (attached_) {
    co_return fail(QuarnError::create(
        "cancel() is not permitted on an attached (read-only) ExecutedAsyncStatement; the "
        "statement is owned by whoever submitted it"));
  }
  co_return co_await session_->transport->cancel_statement(statement_id_);
}

asio::awaitable<Status> ExecutedAsyncStatement::close() {
  telemetry_->emit(nullptr);
  // Before the DELETE: a stream the caller still holds asks for nothing
  // more, and what its requests on the wire meet is the caller's doing.
  if (!attached_) results_->statement_closed();
  co_return co_await detail::close_once(*session_, statement_id_, closed_);
}

}  // namespace quarn::statement
