#include "statement/mutable.h"

#include "logging/log.h"
#include "logging/span.h"
#include "statement/background_internal.h"
#include "statement/dml_count.h"
#include "statement/finished.h"
#include "telemetry/enums.h"

namespace quarn::statement {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAutoCloseFailed =
    "auto-close of prior statement failed; will be reclaimed by session close";

// Protects an execute or submit while it waits for the server: released
// armed (the transport failed, or the operation was abandoned), it cancels
// the statement whose id the CancelState holds, in the background and
// without logging. An empty id means the server issued none: nothing is
// sent.
class CancelGuard {
 public:
  CancelGuard(std::shared_ptr<SessionShared> session, std::shared_ptr<CancelState> cancel_state)
      : session_(std::move(session)), cancel_state_(std::move(cancel_state)) {}
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;
  ~CancelGuard() {
    if (disarmed_) return;
    try {
      if (std::optional<std::string> id = cancel_state_->statement_id()) {
        detail::spawn_cancel(*session_, std::move(*id), std::nullopt);
      }
    } catch (...) {
    }
  }
  void disarm() noexcept { disarmed_ = true; }

 private:
  std::shared_ptr<SessionShared> session_;
  std::shared_ptr<CancelState> cancel_state_;
  bool disarmed_ = false;
};

// The execute request body of `request` for this session's statement.
client::ExecuteStatementRequest wire_request(StatementRequest request, std::string session_id) {
  client::ExecuteStatementRequest body =
      std::move(static_cast<client::ExecuteStatementRequest&>(request));
  body.session_id = std::move(session_id);
  return body;
}

SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

}  // namespace

Statement::Statement(Session session)
    : session_(std::move(session)), cancel_state_(std::make_shared<CancelState>()) {}

Statement Statement::create(Session session) { return Statement(std::move(session)); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    spec_ = std::move(other.spec_);
    current_statement_id_ = std::move(other.current_statement_id_);
    session_ = std::move(other.session_);
    cancel_state_ = std::move(other.cancel_state_);
    tracked_valid_ = std::move(other.tracked_valid_);
    tracked_closed_ = std::move(other.tracked_closed_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (SharedFlag valid = std::move(tracked_valid_)) valid->store(false);
}

void Statement::close_prior_executed() noexcept {
  if (SharedFlag valid = std::move(tracked_valid_)) valid->store(false);
  std::optional<bool> was_closed;
  if (SharedFlag closed = std::move(tracked_closed_)) was_closed = closed->exchange(true);
  std::optional<std::string> id = std::exchange(current_statement_id_, std::nullopt);
  if (!id) return;
  // The handle has closed the statement or is closing it.
  if (was_closed.value_or(false)) return;
  detail::spawn_close(*session_.shared(), std::move(*id), kAutoCloseFailed);
}

void Statement::track(const std::string& statement_id, SharedFlag valid, SharedFlag closed) {
  current_statement_id_ = statement_id;
  tracked_valid_ = std::move(valid);
  tracked_closed_ = std::move(closed);
}

asio::awaitable<Result<std::unique_ptr<ExecutedStatement>>> Statement::execute() {
  cancel_state_->set_statement_id(std::nullopt);
  const std::shared_ptr<SessionShared>& shared = session_.shared();
  std::shared_ptr<telemetry::StatementTelemetry> recorder = telemetry::statement_telemetry_for(
      shared->telemetry, telemetry::TelemetryStatementType::SQL,
      telemetry::TelemetryOperationType::EXECUTE_STATEMENT);
  Result<std::unique_ptr<ExecutedStatement>> outcome = co_await execute_steps(recorder);
  if (!outcome) recorder->emit(&outcome.error());
  co_return outcome;
}

asio::awaitable<Result<std::unique_ptr<ExecutedStatement>>> Statement::execute_steps(
    std::shared_ptr<telemetry::StatementTelemetry> recorder) {
  std::shared_ptr<SessionShared> shared = session_.shared();
  close_prior_executed();
  QUARN_CO_ASSIGN_OR_RETURN(StatementRequest request, spec_.build_request(std::nullopt));

  CancelGuard guard(shared, cancel_state_);
  request.cancel_state = cancel_state_;
  std::shared_ptr<client::StatementIdSlot> id_slot = request.cancel_state->publication_slot();
  Result<client::StatementResponse> answered = co_await shared->transport->execute_statement(
      wire_request(std::move(request), shared->session_id), std::move(id_slot));
  // A failure leaves the guard armed: it cancels the published id, if any.
  if (!answered) co_return fail(std::move(answered).error());
  const std::string statement_id = answered->statement_id;
  Result<FinishedResult> executed = read_finished(*shared->reader_factory, std::move(*answered));
  if (!executed) {
    co_await client::close_orphaned_statement(*shared->transport, statement_id, "create_reader");
    co_return fail(std::move(executed).error());
  }

  recorder->set_statement_id(statement_id);
  recorder->set_result_format(executed->result_format, executed->compressed);
  cancel_state_->set_statement_id(statement_id);
  guard.disarm();

  SharedFlag valid = make_flag(true);
  SharedFlag closed = make_flag(executed->response.status.state == client::StatementState::Closed);
  track(statement_id, valid, closed);

  // From here on a failure leaves the statement tracked, so the next
  // execute, submit or close of this Statement closes it.
  QUARN_CO_ASSIGN_OR_RETURN(std::unique_ptr<reader::ResultStream> stream,
                            co_await reader::ResultStream::from_reader(std::move(executed->reader)));
  client::StatementStatus status = std::move(executed->response.status);
  if (!status.num_modified_rows) {
    // Read before the recorder is attached: an empty result then reports its
    // end when the consumer reaches it, not while the count is read.
    QUARN_CO_ASSIGN_OR_RETURN(status.num_modified_rows, co_await read_dml_counts(*stream));
  }
  stream->attach_recorder(recorder);
  if (stream->current_batch()) recorder->mark_result_ready();

  co_return std::make_unique<ExecutedStatement>(shared, std::move(executed->response.statement_id),
                                                std::move(valid), std::move(stream),
                                                std::move(status), std::move(closed));
}

asio::awaitable<Result<std::unique_ptr<ExecutedAsyncStatement>>> Statement::submit() {
  cancel_state_->set_statement_id(std::nullopt);
  const std::shared_ptr<SessionShared>& shared = session_.shared();
  std::shared_ptr<telemetry::StatementTelemetry> recorder = telemetry::statement_telemetry_for(
      shared->telemetry, telemetry::TelemetryStatementType::SQL,
      telemetry::TelemetryOperationType::EXECUTE_STATEMENT_ASYNC);
  Result<std::unique_ptr<ExecutedAsyncStatement>> outcome = co_await submit_steps(recorder);
  if (!outcome) recorder->emit(&outcome.error());
  co_return outcome;
}

asio::awaitable<Result<std::unique_ptr<ExecutedAsyncStatement>>> Statement::submit_steps(
    std::shared_ptr<telemetry::StatementTelemetry> recorder) {
  std::shared_ptr<SessionShared> shared = session_.shared();
  close_prior_executed();
  QUARN_CO_ASSIGN_OR_RETURN(StatementRequest request, spec_.build_request("0s"));

  // The transport publishes nothing during a submit: until the answer
  // arrives the id stays empty and an armed guard sends nothing.
  CancelGuard guard(shared, cancel_state_);
  Result<client::StatementResponse> submitted = co_await shared->transport->submit_statement(
      wire_request(std::move(request), shared->session_id));
  if (!submitted) co_return fail(std::move(submitted).error());

  recorder->set_statement_id(submitted->statement_id);
  cancel_state_->set_statement_id(submitted->statement_id);
  guard.disarm();

  SharedFlag valid = make_flag(true);
  SharedFlag closed = make_flag(false);
  track(submitted->statement_id, valid, closed);
  co_return ExecutedAsyncStatement::from_submit(shared, std::move(submitted->statement_id),
                                                std::move(valid), std::move(closed),
                                                std::move(submitted->status), std::move(recorder));
}

namespace {

asio::awaitable<Status> close_statement_object(Statement statement) {
  statement.close_prior_executed();
  co_return ok();
}

}  // namespace

asio::awaitable<Status> Statement::close() && { return close_statement_object(std::move(*this)); }

}  // namespace quarn::statement
