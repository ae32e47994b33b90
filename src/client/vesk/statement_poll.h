// Waiting for a statement to end, as decisions without I/O.
//
// A runner (VeskRestTransport::execute_and_wait) sends the statement, then
// feeds every outcome of its own I/O steps into `next_poll_action` and does
// what the returned action says: wait on a timer, read the status once, hand
// the finished answer back, or give up. The rules live here alone, so they
// are tested without sockets or timers; the runner only awaits.
//
// Everything here is a pure function of its arguments: no state, no clock,
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "client/rest_records.h"
#include "client/retry.h"
#include "quarn_error.h"

namespace quarn::client {

// The SqlError of a FAILED status: the error record's message ("Unknown
// error" without one), the status's sql_state when it is exactly 5 bytes or
// else the SQLSTATE found in the message, the error code, and the server's
// details (display message, diagnostic info, error details). No query id:
// callers that know the statement add it.
QuarnError statement_failure(const StatementStatus& status);

// The error of a statement the server closed before its result was read:
// NotFound (what the server answers for the result of a closed statement),
// not retryable, "Statement {id} was closed on the server before its result
// was read", query_id the id (both left out when the id is empty).
QuarnError statement_closed_error(std::string_view statement_id);

// A CLOSED answer that carries neither a manifest nor a result part: the
// result is gone (typically another client closed the statement while this
// one waited). Reading it would make an empty result out of a lost one.
bool closed_before_read(const StatementExecutionResponse& response);

// Classifies an answer by state: finished (SUCCEEDED, and CLOSED with a
// manifest or a result part) or still running (PENDING, RUNNING) hand the
// state back; FAILED becomes statement_failure; CANCELED becomes Cancelled
// "Statement was canceled" with the server's details; a CLOSED answer that
// is closed_before_read becomes statement_closed_error.
enum class StatementProgress : std::uint8_t { Finished, Running };
Result<StatementProgress> statement_state_to_result(const StatementExecutionResponse& response);

// What happened since the runner's last action. The first event is the
// answer to the statement's POST.
struct StatusAnswered {
  // The answer just read (the runner keeps it).
  const StatementExecutionResponse& response;
};
// The timer of a Wait action expired.
struct WaitEnded {};
// The status read of a ReadStatus action failed.
struct StatusReadFailed {
  QuarnError error;
};
// The awaiting coroutine was cancelled (or its timer failed) during a wait or
// a status read; whatever that step produced is dropped.
struct Interrupted {};
using PollEvent = std::variant<StatusAnswered, WaitEnded, StatusReadFailed, Interrupted>;

// What the runner does next.
struct PollAction {
  enum class Kind : std::uint8_t {
    // Wait `delay`, then report WaitEnded (or Interrupted).
    Wait,
    // Read the status once, then report StatusAnswered, StatusReadFailed (or
    // Interrupted).
    ReadStatus,
    // The last answer is the finished statement: hand it back.
    Finish,
    // Give up: close the statement on the server (best effort: a failed close
    // is only logged), then return `error`.
    CloseAndFail,
    // Give up on a statement the server has already closed: return `error`;
    // there is nothing left to close.
    Fail,
    // The caller is gone: return `error` at once and send nothing more.
    Abandon,
  };
  Kind kind = Kind::Finish;
  // Wait only.
  Duration delay{};
  // CloseAndFail, Fail and Abandon only.
  std::optional<QuarnError> error;
};

std::string_view to_string(PollAction::Kind kind) noexcept;

// The next step after `event` in the wait for the statement `statement_id`
// (the id the POST's answer gave). `elapsed` is the time since the POST was
// answered (its own time does not count) and is read only for
// StatusAnswered.
//
// - An answer that failed or was canceled: CloseAndFail with
//   statement_state_to_result's error, whatever the time.
// - A CLOSED answer that is closed_before_read: Fail with
//   statement_closed_error.
// - A finished answer: Finish.
// - A running answer: CloseAndFail with Timeout "Statement execution timed
//   out" once `elapsed` is strictly greater than `poll_timeout`, else Wait
//   `poll_interval`.
// - WaitEnded: ReadStatus.
// - StatusReadFailed: CloseAndFail with the read's error.
// - Interrupted: Abandon with Cancelled "operation abandoned".
//
// Every error is the statement's (QuarnError::of_statement): `retryable`
// clear, since the POST was answered with the statement's id, so the
// statement exists on the server (and may still run, when its close fails)
// and sending it again could run it twice; and `statement_id` as its
// query_id, so the caller can look the statement up.
PollAction next_poll_action(const PollEvent& event, std::string_view statement_id, Duration elapsed,
                            Duration poll_timeout, Duration poll_interval);

}  // namespace quarn::client
