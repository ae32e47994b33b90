// Session exports: open from a configuration, the operations that talk to
// the server (each one task through run_blocking), the cached flags, and
// statements.
#include <new>

#include <boost/asio/awaitable.hpp>

#include "c_abi/bridge.h"
#include "c_abi/error.h"
#include "c_abi/handles.h"
#include "c_abi/session_config.h"
#include "logging/log_sink.h"

namespace quarn::c_abi {
namespace {

namespace asio = boost::asio;

// Runs on the runtime for quarn_session_open. A builder that fails validation returns before any
// logging setup or network work. Otherwise, the default sink is installed if none was chosen, and
// then Session::open runs with the builder.
asio::awaitable<Result<Session>> open_session_from_config(SessionConfig config) {
  QUARN_CO_ASSIGN_OR_RETURN(SessionBuilder builder,
                            session_builder_from_config(std::move(config)));
  // A C program that chose no sink gets the default one (standard error,
  // default filter) with its first session; a later logging call then
  // reports that it came too late.
  (void)logging::logging_state_once(logging::LogSinkOptions{});
  co_return co_await Session::open(std::move(builder));
}

// A successful blocking call maps to QUARN_STATUS_OK; otherwise its stored error status is
// returned.
QuarnStatus status_of(const Blocking<void>& done) { return done ? QUARN_STATUS_OK : done.error(); }

// The common frame of test, commit, rollback and set_autocommit.
template <class MakeOp>
QuarnStatus run_on_session(QuarnSessionHandle* session, const char* null_message,
                           MakeOp make_op) noexcept {
  // The checks run in order: a null session, then a handle not made here. Only then is the
  // blocking operation built by make_op from the session and run to completion.
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (session == nullptr) return invalid_argument_status(null_message);
    if (!made_here(*session)) return inherited_handle_status("this session handle");
    return status_of(run_blocking(make_op(session->session)));
  });
}

}  // namespace
}  // namespace quarn::c_abi

using namespace quarn;
using namespace quarn::c_abi;

extern "C" {

// Takes ownership of config: the body deletes it when either pointer is null, and also right after
// its contents are moved out, before the session opens. The caller must not free it again.
QUARN_EXPORT QuarnStatus quarn_session_open(QuarnSessionConfigHandle* config,
                                            QuarnSessionHandle** out) {
  return guarded_taking(config, [&]() -> QuarnStatus {
    clear_last_error();
    if (config == nullptr || out == nullptr) {
      delete config;
      return invalid_argument_status("quarn_session_open: config and out must be non-null");
    }
    SessionConfig taken = std::move(config->config);
    delete config;
    // Blocks until the open coroutine finishes; on failure *out is left unwritten.
    Blocking<Session> opened = run_blocking(open_session_from_config(std::move(taken)));
    if (!opened) return opened.error();
    *out = new QuarnSessionHandle{std::move(*opened)};
    return QUARN_STATUS_OK;
  });
}

QUARN_EXPORT QuarnStatus quarn_session_close(QuarnSessionHandle* session) {
  return guarded_taking(session, [&]() -> QuarnStatus {
    clear_last_error();
    if (session == nullptr) {
      return invalid_argument_status("quarn_session_close: session must not be null");
    }
    // The Session is moved into a heap object that is never deleted, so its destructor does not
    // run on this runtime, while the C wrapper is still freed and an inherited-handle status
    // returned.
    if (!made_here(*session)) {
      // The session belongs to the parent's runtime: leave it untouched.
      new Session(std::move(session->session));
      delete session;
      return inherited_handle_status("this session handle");
    }
    // The handle is freed before closing, so it is gone even when close reports an error.
    Session taken = std::move(session->session);
    delete session;
    return status_of(run_blocking(std::move(taken).close()));
  });
}

QUARN_EXPORT QuarnStatus quarn_session_test(QuarnSessionHandle* session) {
  return run_on_session(session, "quarn_session_test: session must not be null",
                        [](const Session& s) { return s.test(); });
}

QUARN_EXPORT QuarnStatus quarn_session_commit(QuarnSessionHandle* session) {
  return run_on_session(session, "quarn_session_commit: session must not be null",
                        [](const Session& s) { return s.commit(); });
}

QUARN_EXPORT QuarnStatus quarn_session_rollback(QuarnSessionHandle* session) {
  return run_on_session(session, "quarn_session_rollback: session must not be null",
                        [](const Session& s) { return s.rollback(); });
}

QUARN_EXPORT QuarnStatus quarn_session_set_autocommit(QuarnSessionHandle* session,
                                                      bool autocommit) {
  return run_on_session(session, "quarn_session_set_autocommit: session must not be null",
                        [autocommit](const Session& s) { return s.set_autocommit(autocommit); });
}

// Reads the cached flag without a server call; out is checked before made_here, unlike the
// run_on_session operations.
QUARN_EXPORT QuarnStatus quarn_session_get_autocommit(QuarnSessionHandle* session, bool* out) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (session == nullptr) {
      return invalid_argument_status("quarn_session_get_autocommit: session must not be null");
    }
    if (out == nullptr) {
      return invalid_argument_status("quarn_session_get_autocommit: out must not be null");
    }
    if (!made_here(*session)) return inherited_handle_status("this session handle");
    *out = session->session.autocommit();
    return QUARN_STATUS_OK;
  });
}

// Like get_autocommit, this answers from the session object without running anything on the
// runtime.
QUARN_EXPORT QuarnStatus quarn_session_is_open(QuarnSessionHandle* session, bool* out) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (session == nullptr) {
      return invalid_argument_status("quarn_session_is_open: session must not be null");
    }
    if (out == nullptr) {
      return invalid_argument_status("quarn_session_is_open: out must not be null");
    }
    if (!made_here(*session)) return inherited_handle_status("this session handle");
    *out = session->session.is_open();
    return QUARN_STATUS_OK;
  });
}

// The statement is created from the session; the session handle stays owned by the caller.
QUARN_EXPORT QuarnStatus quarn_session_new_statement(QuarnSessionHandle* session,
                                                     QuarnStatementHandle** out) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (session == nullptr || out == nullptr) {
      return invalid_argument_status(
          "quarn_session_new_statement: session and out must be non-null");
    }
    if (!made_here(*session)) return inherited_handle_status("this session handle");
    *out = new QuarnStatementHandle{statement::Statement::create(session->session)};
    return QUARN_STATUS_OK;
  });
}

}  // extern "C"
