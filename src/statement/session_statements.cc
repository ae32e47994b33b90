// The Session operations that run statements. They are declared in
// session.h and defined here, with the statements they build, so that the
// session's own layer never reaches up to statements.
#include "session.h"

#include "statement/executed_async.h"
#include "statement/finished.h"
#include "statement/mutable.h"

namespace quarn {

namespace asio = boost::asio;

namespace {

asio::awaitable<Status> execute_and_discard_impl(Session session, std::string sql) {
  // One Statement per text; dropping its handle unread closes the server
  // statement in the background.
  statement::Statement stmt = session.new_statement();
  stmt.spec().set_sql(std::move(sql));
  Result<std::unique_ptr<statement::ExecutedStatement>> executed = co_await stmt.execute();
  if (!executed) co_return fail(std::move(executed).error());
  co_return ok();
}

asio::awaitable<Status> commit_like(Session session, std::string sql) {
  if (session.shared()->ignore_transactions) co_return ok();
  co_return co_await execute_and_discard_impl(std::move(session), std::move(sql));
}

asio::awaitable<Status> set_autocommit_impl(Session session, bool enabled) {
  std::shared_ptr<SessionShared> s = session.shared();
  if (s->ignore_transactions) co_return ok();
  Status done = co_await execute_and_discard_impl(
      std::move(session), std::string(enabled ? kAutocommitOnSql : kAutocommitOffSql));
  if (!done) co_return done;
  s->autocommit.store(enabled);
  co_return ok();
}

asio::awaitable<Result<std::unique_ptr<statement::ExecutedAsyncStatement>>> attach_impl(
    std::shared_ptr<SessionShared> s, std::string statement_id) {
  Result<client::StatementResponse> response = co_await statement::read_status(*s, statement_id);
  if (!response) {
    // The id names a statement that may still run on the server: the error
    // must not invite running it again.
    co_return fail(std::move(response).error().of_statement(statement_id));
  }
  co_return statement::ExecutedAsyncStatement::create(std::move(s), std::move(statement_id),
                                                      std::move(response->status));
}

}  // namespace

asio::awaitable<Status> Session::test() const {
  return execute_and_discard_impl(*this, std::string(kTestSql));
}

asio::awaitable<Status> Session::execute_and_discard(std::string sql) const {
  return execute_and_discard_impl(*this, std::move(sql));
}

asio::awaitable<Status> Session::commit() const {
  return commit_like(*this, std::string(kCommitSql));
}

asio::awaitable<Status> Session::rollback() const {
  return commit_like(*this, std::string(kRollbackSql));
}

asio::awaitable<Status> Session::set_autocommit(bool enabled) const {
  return set_autocommit_impl(*this, enabled);
}

statement::Statement Session::new_statement() const { return statement::Statement::create(*this); }

asio::awaitable<Result<std::unique_ptr<statement::ExecutedAsyncStatement>>>
Session::attach_async_statement(std::string statement_id) const {
  return attach_impl(shared_, std::move(statement_id));
}

}  // namespace quarn
