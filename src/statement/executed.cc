#include "statement/executed.h"

#include "logging/log.h"
#include "logging/span.h"
#include "statement/background_internal.h"

namespace quarn::statement {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBackgroundCloseFailed =
    "fire-and-forget close_statement failed; server-side resource reclaimed when the session "
    "closes";

}  // namespace

ExecutedStatement::ExecutedStatement(std::shared_ptr<SessionShared> session,
                                     std::string statement_id, SharedFlag valid,
                                     std::unique_ptr<reader::ResultStream> stream,
                                     client::StatementStatus status, SharedFlag closed)
    : session_(std::move(session)),
      statement_id_(std::move(statement_id)),
      valid_(std::move(valid)),
      stream_(std::move(stream)),
      status_(std::move(status)),
      closed_(std::move(closed)) {}

ExecutedStatement::~ExecutedStatement() {
  // Before the close goes out: work of the result that meets the closed
  // statement must already know the caller let the result go.
  stream_->abandon();
  close_in_background();
  stream_.reset();
}

asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> ExecutedStatement::next_batch() {
  Result<std::shared_ptr<arrow::RecordBatch>> next = co_await stream_->next_batch();
  if (next && *next == nullptr) close_in_background();
  co_return next;
}

asio::awaitable<Status> ExecutedStatement::close() {
  // Before the DELETE, so that nothing of the result starts a request after
  // it and what meets the closed statement is logged as the caller's doing.
  stream_->abandon();
  stream_->flush_telemetry();
  co_return co_await detail::close_once(*session_, statement_id_, closed_);
}

asio::awaitable<Status> ExecutedStatement::cancel() {
  Status cancelled = fail(detail::invalidated_handle_error());
  if (valid_->load()) cancelled = co_await session_->transport->cancel_statement(statement_id_);
  if (!cancelled) cancelled = fail(std::move(cancelled).error().naming_statement(statement_id_));
  co_return cancelled;
}

void ExecutedStatement::close_in_background() noexcept {
  if (closed_->exchange(true)) return;
  try {
    detail::spawn_close(*session_, statement_id_, kBackgroundCloseFailed);
  } catch (...) {
    // Copying the id failed; the server reclaims the statement with the
    // session.
  }
}

}  // namespace quarn::statement
