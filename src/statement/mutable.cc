#include "statement/mutable.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "logging/span.h"
#include "statement/background_internal.h"
#include "statement/dml_count.h"
#include "statement/finished.h"
#include "runtime/runtime.h"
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

// The transport's execute of one statement, run as a task of its own on a
// strand of the caller's executor, so that the request in flight outlives a
// caller that stops waiting for it. Until the server issues the statement id
// nothing can be cancelled; a request cut off then would leave a statement
// running on the server that nobody can reach.
//
// `mu` guards `outcome` and `abandoned`; `stop` is emitted only on `strand`.
struct InFlight {
  using Outcome = Result<client::StatementResponse>;
  using Ready = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit InFlight(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), ready(executor, 1) {}

  asio::strand<asio::any_io_executor> strand;
  Ready ready;
  asio::cancellation_signal stop;
  std::mutex mu;
  std::optional<Outcome> outcome;
  bool abandoned = false;
};

asio::awaitable<void> run_in_flight(std::shared_ptr<SessionShared> shared,
                                    client::ExecuteStatementRequest body,
                                    std::shared_ptr<client::StatementIdSlot> id_slot,
                                    std::shared_ptr<InFlight> flight) {
  // A stop is seen by the transport's own checks, never as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  InFlight::Outcome outcome = fail(QuarnError::cancelled());
  try {
    outcome = co_await shared->transport->execute_statement(std::move(body), std::move(id_slot));
  } catch (...) {
    outcome = fail(runtime::detail::exception_error(std::current_exception()));
  }
  bool abandoned = false;
  {
    std::lock_guard lock(flight->mu);
    abandoned = flight->abandoned;
    if (!abandoned) flight->outcome = std::move(outcome);
  }
  if (!abandoned) {
    flight->ready.try_send(boost::system::error_code{});
    co_return;
  }
  // Nobody reads this answer: a statement that finished before its cancel
  // took effect is closed.
  if (outcome) {
    client::close_orphaned_statement(co_await asio::this_coro::executor, shared->transport,
                                     outcome->statement_id, "abandoned_execute");
  }
}

// Starts `body` in flight and waits for its outcome. When the caller stops
// waiting (its coroutine is cancelled or destroyed), the task in flight stops
// polling once the server issued the statement id; a statement whose id was
// not issued yet when the caller left is cancelled the moment it is (one
// whose id was known then is the caller's cancel guard's to cancel).
asio::awaitable<InFlight::Outcome> execute_in_flight(std::shared_ptr<SessionShared> shared,
                                                     client::ExecuteStatementRequest body,
                                                     std::shared_ptr<CancelState> cancel_state) {
  auto flight = std::make_shared<InFlight>(co_await asio::this_coro::executor);
  std::shared_ptr<client::StatementIdSlot> id_slot = cancel_state->begin_publication();
  asio::co_spawn(flight->strand, run_in_flight(shared, std::move(body), id_slot, flight),
                 asio::bind_cancellation_slot(flight->stop.slot(), asio::detached));

  // Runs however this frame ends: on a normal return the outcome was taken
  // and it does nothing.
  struct Abandon {
    std::shared_ptr<SessionShared> shared;
    std::shared_ptr<InFlight> flight;
    std::shared_ptr<client::StatementIdSlot> id_slot;
    ~Abandon() {
      if (!flight) return;
      {
        std::lock_guard lock(flight->mu);
        if (flight->outcome) return;
        flight->abandoned = true;
      }
      try {
        const bool known = id_slot->get().has_value();
        id_slot->when_set([shared = shared, flight = flight, known](const std::string& id) {
          if (!known) detail::spawn_cancel(*shared, id, std::nullopt);
          asio::post(flight->strand,
                     [flight] { flight->stop.emit(asio::cancellation_type::terminal); });
        });
      } catch (...) {
      }
    }
  } abandon{shared, flight, id_slot};

  co_await flight->ready.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(flight->mu);
  if (!flight->outcome) co_return fail(QuarnError::cancelled());
  InFlight::Outcome outcome = std::move(*flight->outcome);
  abandon.flight.reset();
  co_return outcome;
}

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
    tracked_results_ = std::move(other.tracked_results_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (SharedFlag valid = std::move(tracked_valid_)) valid->store(false);
}

void Statement::close_prior_executed() noexcept {
  if (SharedFlag valid = std::move(tracked_valid_)) valid->store(false);
  // Before the DELETE: what it does to a request of the results on the wire
  // is then known as the caller's doing, and no new request follows it.
  if (std::shared_ptr<StatementResults> results = std::move(tracked_results_)) {
    results->statement_closed();
  }
  std::optional<bool> was_closed;
  if (SharedFlag closed = std::move(tracked_closed_)) was_closed = closed->exchange(true);
  std::optional<std::string> id = std::exchange(current_statement_id_, std::nullopt);
  if (!id) return;
  // The handle has closed the statement or is closing it.
  if (was_closed.value_or(false)) return;
  detail::spawn_close(*session_.shared(), std::move(*id), kAutoCloseFailed);
}

void Statement::abandon_results() noexcept {
  if (tracked_results_) tracked_results_->abandon();
}

void Statement::track(const std::string& statement_id, SharedFlag valid, SharedFlag closed,
                      std::shared_ptr<StatementResults> results) {
  current_statement_id_ = statement_id;
  tracked_valid_ = std::move(valid);
  tracked_closed_ = std::move(closed);
  tracked_results_ = std::move(results);
}

asio::awaitable<Result<std::unique_ptr<ExecutedStatement>>> Statement::execute() {
  cancel_state_->set_statement_id(std::nullopt);
  const std::shared_ptr<SessionShared>& shared = session_.shared();
  std::shared_ptr<telemetry::StatementTelemetry> recorder = telemetry::statement_telemetry_for(
      shared->telemetry, telemetry::TelemetryStatementType::SQL,
      telemetry::TelemetryOperationType::EXECUTE_STATEMENT);
  Result<std::unique_ptr<ExecutedStatement>> outcome = co_await execute_steps(recorder);
  if (!outcome) {
    // An id in the cancel state means the server accepted this statement:
    // whatever failed afterwards (the wait, the reader, the first batch),
    // the statement exists there and may still run, so the error is the
    // statement's.
    if (std::optional<std::string> id = cancel_state_->statement_id()) {
      outcome = fail(std::move(outcome).error().of_statement(*id));
    }
    recorder->emit(&outcome.error());
  }
  co_return outcome;
}

asio::awaitable<Result<std::unique_ptr<ExecutedStatement>>> Statement::execute_steps(
    std::shared_ptr<telemetry::StatementTelemetry> recorder) {
  std::shared_ptr<SessionShared> shared = session_.shared();
  close_prior_executed();
  QUARN_CO_ASSIGN_OR_RETURN(StatementRequest request, spec_.build_request(std::nullopt));

  CancelGuard guard(shared, cancel_state_);
  request.cancel_state = cancel_state_;
  Result<client::StatementResponse> answered = co_await execute_in_flight(
      shared, wire_request(std::move(request), shared->session_id), cancel_state_);
  // A failure leaves the guard armed: it cancels the published id, if any.
  if (!answered) co_return fail(std::move(answered).error());
  const std::string statement_id = answered->statement_id;
  Result<FinishedResult> executed = read_finished(*shared->reader_factory, std::move(*answered));
  if (!executed) {
    client::close_orphaned_statement(co_await asio::this_coro::executor, shared->transport,
                                     statement_id, "create_reader");
    co_return fail(std::move(executed).error());
  }

  recorder->set_statement_id(statement_id);
  recorder->set_result_format(executed->result_format, executed->compressed);
  cancel_state_->set_statement_id(statement_id);
  guard.disarm();

  SharedFlag valid = make_flag(true);
  SharedFlag closed = make_flag(executed->response.status.state == client::StatementState::Closed);
  auto results = std::make_shared<StatementResults>();
  // The reader's requests may already run: the switch is added before
  // anything can retire the handle (this Statement is busy until it returns).
  results->add(executed->reader->result_switch());
  track(statement_id, valid, closed, std::move(results));

  // From here on a failure leaves the statement tracked, so the next
  // execute, submit or close of this Statement closes it.
  QUARN_CO_ASSIGN_OR_RETURN(
      std::unique_ptr<reader::ResultStream> stream,
      co_await reader::ResultStream::from_reader(std::move(executed->reader), statement_id));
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
  auto results = std::make_shared<StatementResults>();
  track(submitted->statement_id, valid, closed, results);
  co_return ExecutedAsyncStatement::from_submit(shared, std::move(submitted->statement_id),
                                                std::move(valid), std::move(closed),
                                                std::move(submitted->status), std::move(recorder),
                                                std::move(results));
}

namespace {

asio::awaitable<Status> close_statement_object(Statement statement) {
  statement.close_prior_executed();
  co_return ok();
}

}  // namespace

asio::awaitable<Status> Statement::close() && { return close_statement_object(std::move(*this)); }

}  // namespace quarn::statement
