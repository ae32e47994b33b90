#include "client/vesk/statement_poll.h"

#include <type_traits>

namespace quarn::client {

QuarnError statement_failure(const StatementStatus& status) {
  QuarnError err = QuarnError::sql_error();
  const bool has_message = status.error && status.error->message;
  err.message = has_message ? *status.error->message : std::string("Unknown error");
  if (status.sql_state && status.sql_state->size() == 5) {
    err.sql_state = *status.sql_state;
  } else if (has_message) {
    err.sql_state = extract_sqlstate(*status.error->message);
  }
  if (status.error && status.error->error_code) err.error_code = *status.error->error_code;
  return std::move(err).with_server_details(status);
}

namespace {

Result<StatementProgress> progress_of(const StatementStatus& status) {
  switch (status.state) {
    case StatementState::Pending:
    case StatementState::Running:
      return StatementProgress::Running;
    case StatementState::Succeeded:
    case StatementState::Closed:
      return StatementProgress::Finished;
    case StatementState::Failed:
      return fail(statement_failure(status));
    case StatementState::Canceled: {
      auto err = QuarnError::cancelled();
      err.message = "Statement was canceled";
      return fail(std::move(err).with_server_details(status));
    }
  }
  return fail(QuarnError::internal());
}

}  // namespace

Result<StatementProgress> statement_state_to_result(const StatementExecutionResponse& response) {
  return progress_of(response.status);
}

std::string_view to_string(PollAction::Kind kind) noexcept {
  switch (kind) {
    case PollAction::Kind::Wait: return "Wait";
    case PollAction::Kind::ReadStatus: return "ReadStatus";
    case PollAction::Kind::Finish: return "Finish";
    case PollAction::Kind::CloseAndFail: return "CloseAndFail";
    case PollAction::Kind::Abandon: return "Abandon";
  }
  return "Finish";
}

namespace {

PollAction action(PollAction::Kind kind, Duration delay = {},
                  std::optional<QuarnError> error = std::nullopt) {
  PollAction out;
  out.kind = kind;
  out.delay = delay;
  out.error = std::move(error);
  return out;
}

PollAction close_and_fail(QuarnError error) {
  return action(PollAction::Kind::CloseAndFail, {}, std::move(error));
}

PollAction after_answer(const StatementStatus& status, Duration elapsed, Duration poll_timeout,
                        Duration poll_interval) {
  Result<StatementProgress> progress = progress_of(status);
  if (!progress) return close_and_fail(std::move(progress).error());
  if (*progress == StatementProgress::Finished) return action(PollAction::Kind::Finish);
  if (elapsed > poll_timeout) {
    auto err = QuarnError::timeout();
    err.message = "Statement execution timed out";
    return close_and_fail(std::move(err));
  }
  return action(PollAction::Kind::Wait, poll_interval);
}

}  // namespace

PollAction next_poll_action(const PollEvent& event, Duration elapsed, Duration poll_timeout,
                            Duration poll_interval) {
  return std::visit(
      [&](const auto& e) -> PollAction {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StatusAnswered>) {
          return after_answer(e.status, elapsed, poll_timeout, poll_interval);
        } else if constexpr (std::is_same_v<E, WaitEnded>) {
          return action(PollAction::Kind::ReadStatus);
        } else if constexpr (std::is_same_v<E, StatusReadFailed>) {
          return close_and_fail(e.error);
        } else {
          auto err = QuarnError::cancelled();
          err.message = "operation abandoned";
          return action(PollAction::Kind::Abandon, {}, std::move(err));
        }
      },
      event);
}

}  // namespace quarn::client
