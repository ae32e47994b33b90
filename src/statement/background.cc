#include "statement/background_internal.h"

#include <boost/asio/awaitable.hpp>

#include "logging/log.h"
#include "logging/span.h"

namespace quarn::statement::detail {

namespace asio = boost::asio;

namespace {

enum class Action { Close, Cancel };

// Messages are string literals owned by the callers' translation units, so
// the view stays valid for the task's whole life.
asio::awaitable<void> run_cleanup(Action action, std::shared_ptr<client::VeskTransport> transport,
                                  std::string statement_id, logging::Span span,
                                  std::optional<std::string_view> warn_message) {
  Status done;
  if (action == Action::Close) {
    done = co_await transport->close_statement(statement_id);
  } else {
    done = co_await transport->cancel_statement(statement_id);
  }
  if (!done && warn_message) {
    QUARN_LOG_FIELDS_IN(span, logging::Level::Warn, kModule, std::string(*warn_message),
                        {logging::field("statement_id", statement_id),
                         logging::field("error", done.error().to_string())});
  }
}

void spawn(Action action, const SessionShared& session, std::string statement_id,
           std::optional<std::string_view> warn_message) noexcept {
  try {
    (void)session.runtime.spawn(run_cleanup(action, session.transport, std::move(statement_id),
                                            session.span, warn_message));
  } catch (...) {
    // Allocation failure while starting the task: the clean-up is best
    // effort and the server reclaims the statement with the session.
  }
}

}  // namespace

void spawn_close(const SessionShared& session, std::string statement_id,
                 std::string_view warn_message) noexcept {
  spawn(Action::Close, session, std::move(statement_id), warn_message);
}

void spawn_cancel(const SessionShared& session, std::string statement_id,
                  std::optional<std::string_view> warn_message) noexcept {
  spawn(Action::Cancel, session, std::move(statement_id), warn_message);
}

asio::awaitable<Status> close_once(const SessionShared& session, const std::string& statement_id,
                                   std::shared_ptr<std::atomic<bool>> closed) {
  if (closed->exchange(true)) co_return ok();
  // Gives the charge back unless the DELETE succeeded, also when this frame
  // is destroyed while it waits.
  struct Charge {
    std::shared_ptr<std::atomic<bool>> closed;
    bool done = false;
    ~Charge() {
      if (!done) closed->store(false);
    }
  } charge{std::move(closed)};
  Status deleted = co_await session.transport->close_statement(statement_id);
  charge.done = deleted.has_value();
  if (!deleted) co_return fail(std::move(deleted).error().naming_statement(statement_id));
  co_return deleted;
}

QuarnError invalidated_handle_error() {
  QuarnError e = QuarnError::invalid_statement_handle();
  e.message = "executed-statement handle has been invalidated by a re-execute on its parent Statement";
  return e;
}

}  // namespace quarn::statement::detail
