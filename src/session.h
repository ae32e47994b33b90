// An open server-side SQL session.
//
// `Session::open` checks a `SessionBuilder`, builds the session's HTTP
// client, authentication provider and REST transport, creates the server
// session and attaches session telemetry and the "quarn.session" log span.
// A `Session` is a cheap handle (a counted reference) to one
// `SessionShared`; copies share it, and the statements and other handles of
// later layers keep their own reference.
//
// Runtime: every operation is an awaitable that runs on the awaiting
// coroutine's executor. The executor `open` runs on becomes the session's
// runtime handle: background clean-up (closing the server statements of
// discarded results, deleting a session dropped unclosed) is posted there.
// The execution context behind it must outlive every handle of the session;
// the front ends own their runtimes and guarantee that.
//
// Thread safety: a Session may be used from several threads and coroutines
// at once. Every operation works on its own server statement; the only
// shared state written after open is the autocommit flag (one atomic store
// after a successful request) and the closed flag.
//
// Lifetimes: the awaitables returned here hold their own reference to the
// session state, so the `Session` they were called on may go away before
// they complete. Abandoning an operation (destroying or cancelling the
// awaiting coroutine) drops the request in flight; nothing is reported.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/rest_records.h"
#include "client/vesk/transport.h"
#include "logging/span.h"
#include "quarn_error.h"
#include "reader/reader_factory.h"
#include "session_settings.h"
#include "telemetry/runtime.h"
#include "telemetry/session_telemetry.h"

namespace quarn {

// The state one open session shares between all its handles. Built once by
// `Session::open`; afterwards only `closed` and `autocommit` change.
//
// Members are released in the reverse of their declaration order: the
// reader factory first, then the transport, the session id, settings,
// runtime handle, span and finally the telemetry handle.
struct SessionShared {
  SessionShared(std::shared_ptr<telemetry::SessionTelemetry> telemetry, logging::Span span,
                telemetry::RuntimeHandle runtime, SessionSettings settings,
                std::string session_id, std::shared_ptr<client::VeskTransport> transport,
                std::shared_ptr<reader::ReaderFactory> reader_factory);
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  // When the session was not closed, posts a best-effort delete of the
  // server session to the runtime (see `Session` for the rules). Never
  // blocks, never throws; the delete task keeps only the transport and the
  // session id alive.
  ~SessionShared();

  const std::shared_ptr<telemetry::SessionTelemetry> telemetry;
  // "quarn.session" with session_id; the session's own events carry it.
  const logging::Span span;
  // The executor open ran on, with a liveness flag: clean-up is posted only
  // while its execution context exists and is not stopped.
  const quarn::telemetry::RuntimeHandle runtime;
  const SessionSettings settings;
  const std::string session_id;
  const std::shared_ptr<client::VeskTransport> transport;
  // Builds the reader of every finished statement of the session. Holds the
  // transport weakly; never null.
  const std::shared_ptr<reader::ReaderFactory> reader_factory;
  // Fixed at open: the CatalogSchema group's flag, true while it is unset.
  const bool ignore_transactions;
  // Set by a successful close, or by the drop's compare-and-swap; never
  // cleared. At most one of the two paths sends the final delete.
  std::atomic<bool> closed{false};
  std::atomic<bool> autocommit{true};
};

namespace statement {
class ExecutedAsyncStatement;
class Statement;
}  // namespace statement

// The operations that run statements (test, execute_and_discard, commit,
// rollback, set_autocommit, new_statement, attach_async_statement) are
// defined with the statements, in statement/session_statements.cc: the
// session's own layer knows nothing of statements.
class Session {
 public:
  // Opens a session: checks the builder (a rejected HTTP path, a missing
  // connection, a missing authentication choice, in this order, all
  // InvalidArgument), installs the process-wide log sink when the builder
  // carries logging options, derives the client configuration, builds the
  // HTTP client and provider, creates the server session (POST "/sessions")
  // and records one CREATE_SESSION telemetry event.
  //
  // On any failure, and when the awaiting coroutine is abandoned, what was
  // built so far is released in reverse order; nothing is sent to the
  // server and no telemetry is recorded. Errors of the provider factory and
  // of the session creation are returned unchanged.
  static boost::asio::awaitable<Result<Session>> open(SessionBuilder builder);

  // Runs "SELECT 1".
  boost::asio::awaitable<Status> test() const;

  // Runs one SQL text without parameters and discards its result; the
  // server statement is closed in the background afterwards. Errors of the
  // execution are returned unchanged.
  boost::asio::awaitable<Status> execute_and_discard(std::string sql) const;

  // "COMMIT" / "ROLLBACK"; succeed at once without a request when the
  // session ignores transactions.
  boost::asio::awaitable<Status> commit() const;
  boost::asio::awaitable<Status> rollback() const;

  // "SET AUTOCOMMIT = TRUE|FALSE"; the cached flag changes only after the
  // server accepted it. Without a request, and without changing the flag,
  // when the session ignores transactions.
  boost::asio::awaitable<Status> set_autocommit(bool enabled) const;

  // The cached autocommit flag; the server is not asked.
  bool autocommit() const noexcept;
  // False once a close has succeeded (or the drop has begun).
  bool is_open() const noexcept;

  // A new statement (statement/mutable.h) holding its own reference to this
  // session. Sends nothing; cannot fail.
  statement::Statement new_statement() const;

  // One status read of a statement of this session's warehouse, without
  // polling; yields a read-only handle (statement/executed_async.h) that
  // never cancels or closes the statement. On failure the error's query_id
  // is the statement id and `retryable` is clear. A finished, failed or
  // closed statement is attached all the same.
  boost::asio::awaitable<Result<std::unique_ptr<statement::ExecutedAsyncStatement>>>
  attach_async_statement(std::string statement_id) const;

  // Deletes the server session (DELETE "/sessions/{id}"), records the
  // delete in telemetry, closes the session telemetry and only then marks
  // the session closed. A closed session closes again at once without a
  // request. When the delete fails the error is returned and the session
  // stays open; a later close or the drop tries again. Consumes this handle.
  boost::asio::awaitable<Status> close() &&;

  const std::string& session_id() const noexcept { return shared_->session_id; }
  const SessionSettings& settings() const noexcept { return shared_->settings; }
  const std::shared_ptr<SessionShared>& shared() const noexcept { return shared_; }

 private:
  explicit Session(std::shared_ptr<SessionShared> shared) : shared_(std::move(shared)) {}

  // Never null in a Session that open returned; null only in a moved-from
  // handle, which may only be destroyed or assigned to.
  std::shared_ptr<SessionShared> shared_;
};

// The SQL texts a session sends on the caller's behalf.
inline constexpr std::string_view kTestSql = "SELECT 1";
inline constexpr std::string_view kCommitSql = "COMMIT";
inline constexpr std::string_view kRollbackSql = "ROLLBACK";
inline constexpr std::string_view kAutocommitOnSql = "SET AUTOCOMMIT = TRUE";
inline constexpr std::string_view kAutocommitOffSql = "SET AUTOCOMMIT = FALSE";

// The WARNs session open logs, once each and before the create request
// (whose Authorization header fetches the first token), for credentials that
// travel unencrypted to a host that is not loopback
// (util::plain_http_to_remote_host): the first when the base URL is such a
// target, the second when the token endpoint the caller named for a client
// secret or assertion (auth::caller_named_secret_endpoint) is. Each carries
// the target's host as its one field, "host". Nothing is refused: the caller
// chose the targets.
inline constexpr std::string_view kPlainHttpHostWarning =
    "credentials are sent over plain http to a host that is not loopback; use https";
inline constexpr std::string_view kPlainHttpTokenEndpointWarning =
    "the client secret or assertion is sent over plain http to a token endpoint that is not "
    "loopback; use https";

}  // namespace quarn
