// The statement wait's decisions (client/vesk/statement_poll.h), driven
// without sockets or timers: a decision table, and scripted runs that fail
// every I/O step in turn.
#include "client/vesk/statement_poll.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::client {
namespace {

using namespace std::chrono_literals;
using Kind = PollAction::Kind;

constexpr Duration kTimeout = 10s;
constexpr Duration kInterval = 500ms;

constexpr std::string_view kId = "01ef-statement";

StatementExecutionResponse answer_of(StatementState state) {
  StatementExecutionResponse answer;
  answer.statement_id = std::string(kId);
  answer.status.state = state;
  return answer;
}

StatementExecutionResponse closed_with(bool manifest, bool result) {
  StatementExecutionResponse answer = answer_of(StatementState::Closed);
  if (manifest) answer.manifest = ResultManifest{"ARROW_STREAM", {}, 1, 1000, 0, false, {}, {}};
  if (result) answer.result = ResultData{.attachment = "arrow bytes"};
  return answer;
}

QuarnError unavailable() {
  QuarnError e = QuarnError::unavailable();
  e.message = "503 from the status read";
  return e;
}

PollAction decide(const PollEvent& event, Duration elapsed = 0s) {
  return next_poll_action(event, kId, elapsed, kTimeout, kInterval);
}

TEST(StatementPollTest, DecisionTable) {
  const StatementExecutionResponse pending = answer_of(StatementState::Pending);
  const StatementExecutionResponse running = answer_of(StatementState::Running);
  const StatementExecutionResponse succeeded = answer_of(StatementState::Succeeded);
  const StatementExecutionResponse closed_with_manifest = closed_with(true, false);
  const StatementExecutionResponse closed_with_result = closed_with(false, true);
  const StatementExecutionResponse closed_empty = closed_with(false, false);
  StatementExecutionResponse failed = answer_of(StatementState::Failed);
  failed.status.error = ServiceError{"E1", "boom SQLSTATE: 22012", std::nullopt};
  failed.status.sql_state = "4200";
  failed.status.display_message = "shown";
  StatementExecutionResponse canceled = answer_of(StatementState::Canceled);
  canceled.status.diagnostic_info = "by user";
  const std::string gone =
      "Statement " + std::string(kId) + " was closed on the server before its result was read";

  struct Row {
    const char* name;
    PollEvent event;
    Duration elapsed;
    Kind kind;
    Duration delay = 0s;
    // For CloseAndFail, Fail and Abandon: never retryable, since the
    // statement has an id on the server, and always naming it.
    ErrorKind error_kind = ErrorKind::Internal;
    std::string message = "";
  };
  const Row rows[] = {
      {"pending, just answered", StatusAnswered{pending}, 0s, Kind::Wait, kInterval},
      {"running, within the timeout", StatusAnswered{running}, 3s, Kind::Wait, kInterval},
      {"running, exactly at the timeout", StatusAnswered{running}, kTimeout, Kind::Wait, kInterval},
      {"running, just past the timeout", StatusAnswered{running}, kTimeout + 1ns, Kind::CloseAndFail, 0s,
       ErrorKind::Timeout, "Statement execution timed out"},
      {"pending, past the timeout", StatusAnswered{pending}, kTimeout + 1s, Kind::CloseAndFail, 0s,
       ErrorKind::Timeout, "Statement execution timed out"},
      {"succeeded", StatusAnswered{succeeded}, 1s, Kind::Finish},
      {"closed with a manifest", StatusAnswered{closed_with_manifest}, 1s, Kind::Finish},
      {"closed with a result part", StatusAnswered{closed_with_result}, 1s, Kind::Finish},
      {"closed without manifest or result", StatusAnswered{closed_empty}, 1s, Kind::Fail, 0s,
       ErrorKind::NotFound, gone},
      {"closed without a result, past the timeout", StatusAnswered{closed_empty}, kTimeout + 1s,
       Kind::Fail, 0s, ErrorKind::NotFound, gone},
      {"succeeded, past the timeout", StatusAnswered{succeeded}, kTimeout + 1s, Kind::Finish},
      {"failed", StatusAnswered{failed}, 1s, Kind::CloseAndFail, 0s, ErrorKind::SqlError,
       "boom SQLSTATE: 22012"},
      {"failed, past the timeout", StatusAnswered{failed}, kTimeout + 1s, Kind::CloseAndFail, 0s,
       ErrorKind::SqlError, "boom SQLSTATE: 22012"},
      {"canceled", StatusAnswered{canceled}, 1s, Kind::CloseAndFail, 0s, ErrorKind::Cancelled,
       "Statement was canceled"},
      {"wait ended", WaitEnded{}, kTimeout + 1s, Kind::ReadStatus},
      {"status read failed", StatusReadFailed{unavailable()}, 1s, Kind::CloseAndFail, 0s,
       ErrorKind::Unavailable, "503 from the status read"},
      {"interrupted", Interrupted{}, 1s, Kind::Abandon, 0s, ErrorKind::Cancelled, "operation abandoned"},
      {"interrupted, past the timeout", Interrupted{}, kTimeout + 1s, Kind::Abandon, 0s, ErrorKind::Cancelled,
       "operation abandoned"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PollAction action = decide(row.event, row.elapsed);
    EXPECT_EQ(to_string(action.kind), to_string(row.kind));
    EXPECT_EQ(action.delay, row.delay);
    const bool fails =
        row.kind == Kind::CloseAndFail || row.kind == Kind::Fail || row.kind == Kind::Abandon;
    ASSERT_EQ(action.error.has_value(), fails);
    if (!fails) continue;
    EXPECT_EQ(action.error->kind, row.error_kind);
    EXPECT_EQ(action.error->message, row.message);
    EXPECT_FALSE(action.error->retryable);
    EXPECT_EQ(action.error->query_id, kId);
  }
}

// The statement's errors name the statement the runner waits for, but an
// error that names one already (a status read of another statement's
// record, say) keeps it; an answer without an id only clears `retryable`.
TEST(StatementPollTest, ErrorsNameTheStatementUnlessTheyNameOneAlready) {
  QuarnError named = unavailable();
  named.query_id = "other-statement";
  named.retryable = true;
  struct Row {
    const char* name;
    std::string_view statement_id;
    PollEvent event;
    std::optional<std::string> query_id;
  };
  const StatementExecutionResponse running = answer_of(StatementState::Running);
  const Row rows[] = {
      {"time-out", kId, StatusAnswered{running}, std::string(kId)},
      {"status read failed with a retryable error", kId, StatusReadFailed{unavailable()}, std::string(kId)},
      {"status read error naming another statement", kId, StatusReadFailed{named}, "other-statement"},
      {"no id in the answer", "", StatusReadFailed{unavailable()}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PollAction action = next_poll_action(row.event, row.statement_id, kTimeout + 1s, kTimeout, kInterval);
    ASSERT_TRUE(action.error);
    EXPECT_EQ(action.kind, Kind::CloseAndFail);
    EXPECT_FALSE(action.error->retryable);
    EXPECT_EQ(action.error->query_id, row.query_id);
  }
}

TEST(StatementPollTest, FailedAndCanceledAnswersCarryTheServerRecord) {
  StatementExecutionResponse failed = answer_of(StatementState::Failed);
  failed.status.error = ServiceError{"E1", "boom SQLSTATE: 22012", std::nullopt};
  failed.status.sql_state = "4200";  // not 5 bytes: the message's SQLSTATE is used
  failed.status.display_message = "shown";
  const PollAction on_failure = decide(StatusAnswered{failed});
  ASSERT_TRUE(on_failure.error);
  // The one FAILED rule, also used by statements reading a status.
  const QuarnError direct = statement_failure(failed.status);
  EXPECT_EQ(on_failure.error->to_string(), direct.to_string());
  EXPECT_EQ(direct.sql_state, "22012");
  EXPECT_EQ(direct.error_code, "E1");
  EXPECT_EQ(direct.display_message, "shown");
  EXPECT_FALSE(direct.query_id);

  StatementExecutionResponse canceled = answer_of(StatementState::Canceled);
  canceled.status.diagnostic_info = "by user";
  const PollAction on_cancel = decide(StatusAnswered{canceled});
  ASSERT_TRUE(on_cancel.error);
  EXPECT_EQ(on_cancel.error->diagnostic_info, "by user");
}

// The classification a single status read uses (a submitted statement's
// result, a direct execute): a CLOSED answer is finished only while its
// result can still be read.
TEST(StatementPollTest, ClassificationOfClosedAnswers) {
  struct Row {
    const char* name;
    StatementExecutionResponse answer;
    // Absent: finished.
    std::optional<std::string> message;
  };
  StatementExecutionResponse without_id = closed_with(false, false);
  without_id.statement_id.clear();
  const Row rows[] = {
      {"succeeded without manifest", answer_of(StatementState::Succeeded), std::nullopt},
      {"closed with a manifest", closed_with(true, false), std::nullopt},
      {"closed with a result part", closed_with(false, true), std::nullopt},
      {"closed with both", closed_with(true, true), std::nullopt},
      {"closed with neither",
       closed_with(false, false),
       "Statement " + std::string(kId) + " was closed on the server before its result was read"},
      {"closed with neither, no id", without_id,
       "Statement was closed on the server before its result was read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(closed_before_read(row.answer), row.message.has_value());
    const Result<StatementProgress> progress = statement_state_to_result(row.answer);
    ASSERT_EQ(progress.has_value(), !row.message.has_value());
    if (progress) {
      EXPECT_EQ(*progress, StatementProgress::Finished);
      continue;
    }
    EXPECT_EQ(progress.error().kind, ErrorKind::NotFound);
    EXPECT_FALSE(progress.error().retryable);
    EXPECT_EQ(progress.error().message, *row.message);
    if (row.answer.statement_id.empty()) {
      EXPECT_FALSE(progress.error().query_id);
    } else {
      EXPECT_EQ(progress.error().query_id, row.answer.statement_id);
    }
  }
}

// How a scripted run's failing I/O step fails.
enum class Failure { Interrupt, ReadError };

struct ScriptedRun {
  std::vector<Kind> actions;
  PollAction last;
  int reads = 0;
};

// Runs the decisions the way the transport's runner does, on a simulated
// clock: a Wait advances it by its delay, a status read takes no time and
// answers the next state of `reads`. The I/O step `fail_at` (waits and reads
// counted together from 0) fails with `how`; a wait can only be interrupted.
ScriptedRun drive(StatementState first, const std::vector<StatementState>& reads, Duration timeout,
                  Duration interval, std::optional<std::size_t> fail_at = std::nullopt,
                  Failure how = Failure::Interrupt) {
  ScriptedRun run;
  Duration clock{0};
  StatementExecutionResponse current = answer_of(first);
  auto next = [&](const PollEvent& event) { return next_poll_action(event, kId, clock, timeout, interval); };
  PollAction action = next(StatusAnswered{current});
  std::size_t step = 0;
  while (true) {
    run.actions.push_back(action.kind);
    if (action.kind != Kind::Wait && action.kind != Kind::ReadStatus) {
      run.last = std::move(action);
      return run;
    }
    if (run.actions.size() > 100) {
      ADD_FAILURE() << "the decisions never end";
      return run;
    }
    const bool failing = fail_at && step == *fail_at;
    ++step;
    if (action.kind == Kind::Wait) {
      clock += action.delay;
      action = failing ? next(Interrupted{}) : next(WaitEnded{});
      continue;
    }
    if (failing) {
      action = how == Failure::Interrupt ? next(Interrupted{}) : next(StatusReadFailed{unavailable()});
      continue;
    }
    current = answer_of(reads.at(static_cast<std::size_t>(run.reads++)));
    action = next(StatusAnswered{current});
  }
}

TEST(StatementPollTest, ScriptedRunFinishes) {
  const ScriptedRun ok = drive(StatementState::Pending, {StatementState::Running, StatementState::Succeeded},
                               kTimeout, kInterval);
  EXPECT_EQ(ok.actions, (std::vector<Kind>{Kind::Wait, Kind::ReadStatus, Kind::Wait, Kind::ReadStatus,
                                           Kind::Finish}));
  EXPECT_EQ(ok.reads, 2);

  // A POST answer that is already finished or failed needs no I/O at all.
  EXPECT_EQ(drive(StatementState::Succeeded, {}, kTimeout, kInterval).actions, (std::vector<Kind>{Kind::Finish}));
  const ScriptedRun failed = drive(StatementState::Failed, {}, kTimeout, kInterval);
  EXPECT_EQ(failed.actions, (std::vector<Kind>{Kind::CloseAndFail}));
  EXPECT_EQ(failed.last.error->kind, ErrorKind::SqlError);

  // Closed on the server (by another client) while this one waited: the
  // wait ends with the error, and nothing is left to close.
  const ScriptedRun gone = drive(StatementState::Running, {StatementState::Running, StatementState::Closed},
                                 kTimeout, kInterval);
  EXPECT_EQ(gone.actions, (std::vector<Kind>{Kind::Wait, Kind::ReadStatus, Kind::Wait, Kind::ReadStatus,
                                             Kind::Fail}));
  ASSERT_TRUE(gone.last.error);
  EXPECT_EQ(gone.last.error->kind, ErrorKind::NotFound);
}

TEST(StatementPollTest, ScriptedRunTimesOutOnlyWhenStrictlyPastTheTimeout) {
  // Reads land at 0.5 s, 1.0 s and 1.5 s: the one at exactly the timeout
  // still waits, the next one gives up.
  const std::vector<StatementState> forever(10, StatementState::Running);
  const ScriptedRun run = drive(StatementState::Running, forever, 1s, 500ms);
  EXPECT_EQ(run.reads, 3);
  EXPECT_EQ(run.actions.back(), Kind::CloseAndFail);
  ASSERT_TRUE(run.last.error);
  EXPECT_EQ(run.last.error->kind, ErrorKind::Timeout);
  EXPECT_EQ(run.last.error->message, "Statement execution timed out");

  // A zero timeout still waits once: the POST answer comes at 0 s, which is
  // not past it.
  EXPECT_EQ(drive(StatementState::Running, forever, 0s, 500ms).reads, 1);
}

TEST(StatementPollTest, ScriptedRunFailsAtEveryStep) {
  const std::vector<StatementState> reads = {StatementState::Running, StatementState::Running,
                                             StatementState::Succeeded};
  const ScriptedRun ok = drive(StatementState::Pending, reads, kTimeout, kInterval);
  ASSERT_EQ(ok.actions.back(), Kind::Finish);
  const std::size_t io_steps = ok.actions.size() - 1;
  ASSERT_EQ(io_steps, 6u);
  for (std::size_t i = 0; i < io_steps; ++i) {
    for (Failure how : {Failure::Interrupt, Failure::ReadError}) {
      const bool is_wait = ok.actions[i] == Kind::Wait;
      if (is_wait && how == Failure::ReadError) continue;
      SCOPED_TRACE("step " + std::to_string(i) + " (" + std::string(to_string(ok.actions[i])) + ") " +
                   (how == Failure::Interrupt ? "interrupted" : "read fails"));
      const ScriptedRun run = drive(StatementState::Pending, reads, kTimeout, kInterval, i, how);
      // The same steps up to the failing one, then exactly one final action:
      // nothing more is waited for or read.
      ASSERT_EQ(run.actions.size(), i + 2);
      EXPECT_TRUE(std::equal(run.actions.begin(), run.actions.begin() + static_cast<std::ptrdiff_t>(i + 1),
                             ok.actions.begin()));
      ASSERT_TRUE(run.last.error);
      if (how == Failure::Interrupt) {
        // Abandoned: returned at once, the statement is not closed.
        EXPECT_EQ(run.last.kind, Kind::Abandon);
        EXPECT_EQ(run.last.error->kind, ErrorKind::Cancelled);
        EXPECT_EQ(run.last.error->message, "operation abandoned");
      } else {
        // A failed status read closes the statement and returns its error.
        EXPECT_EQ(run.last.kind, Kind::CloseAndFail);
        EXPECT_EQ(run.last.error->kind, ErrorKind::Unavailable);
        EXPECT_EQ(run.last.error->message, "503 from the status read");
      }
    }
  }
}

}  // namespace
}  // namespace quarn::client
