// StatementCanceller: cancels whatever server statement a `Statement` runs or
// ran last, from any thread, without access to the Statement itself.
//
// A synchronous execute holds its Statement exclusively, so a second thread
// cannot reach the Statement or a handle while it waits; it can hold a
// canceller taken before the execute began. The canceller shares the
// Statement's `CancelState` (where the REST transport publishes the server
// statement id as soon as the POST is answered) and keeps the session alive.
// It consults no validity flag: it also cancels after the execute returned
// and after the Statement was closed.
//
// Thread safety: copies may be used from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"
#include "session.h"
#include "statement/spec.h"

namespace quarn::statement {

class StatementCanceller {
 public:
  StatementCanceller(std::shared_ptr<SessionShared> session, std::shared_ptr<CancelState> cancel_state)
      : session_(std::move(session)), cancel_state_(std::move(cancel_state)) {}

  // Sends POST "/statements/{id}/cancel" for the id observed so far: true
  // once the server accepted it, or the transport's error with the id as
  // its `query_id` (`retryable` as the transport set it). While
  // the statement's first request still waits for its answer, no id exists
  // yet: the cancel is then remembered and sent once, in the background, as
  // soon as the answer brings the id, and this returns false at once. The
  // awaitable holds its own references, so the canceller may go away before
  // it completes.
  boost::asio::awaitable<Result<bool>> cancel() const;

  // The statement id observed so far, or none before the server issued one.
  std::optional<std::string> statement_id() const { return cancel_state_->statement_id(); }

 private:
  std::shared_ptr<SessionShared> session_;
  std::shared_ptr<CancelState> cancel_state_;
};

}  // namespace quarn::statement
