// Fire-and-forget clean-up of server statements, started on a session's
// runtime when nobody waits for the outcome: the close of a statement whose
// handle was dropped, read to its end or retired, and the cancel of a
// statement whose execute or wait was abandoned.
//
// Each task holds only a reference to the REST transport, the statement id
// and the session's log span, never the session itself. Starting one never
// blocks and never throws; when the runtime has stopped, the task is dropped
// unstarted (see telemetry::RuntimeHandle).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "session.h"

namespace quarn::statement::detail {

// Starts a close (DELETE "/statements/{id}"). A failure emits one warn event
// `warn_message` with the fields statement_id and error; success emits
// nothing.
void spawn_close(const SessionShared& session, std::string statement_id,
                 std::string_view warn_message) noexcept;

// Starts a cancel (POST "/statements/{id}/cancel"). A failure emits one warn
// event `warn_message` with the fields statement_id and error, or nothing
// when `warn_message` is absent.
void spawn_cancel(const SessionShared& session, std::string statement_id,
                  std::optional<std::string_view> warn_message) noexcept;

// The explicit close of an executed handle's statement. Whoever turns
// `closed` from false to true (with an atomic exchange) sends the one DELETE
// of the statement: when it is already set this returns success without a
// request. A DELETE that fails, or a call abandoned while it waits, clears
// the flag again, so a later close or the handle's drop tries once more. A
// failed DELETE's error names the statement and keeps its `retryable`
// (QuarnError::naming_statement). `session` and `statement_id` must outlive
// the call.
boost::asio::awaitable<Status> close_once(const SessionShared& session,
                                          const std::string& statement_id,
                                          std::shared_ptr<std::atomic<bool>> closed);

// The error of an operation on a handle whose parent statement has retired
// or released it.
QuarnError invalidated_handle_error();

inline constexpr std::string_view kModule = "statement";

}  // namespace quarn::statement::detail
