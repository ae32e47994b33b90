// Statement and canceller exports. Binding and set-SQL change the statement
// on the calling thread; execute and cancel run on the runtime through
// run_blocking.
#include <cstdint>

#include <fmt/format.h>

#include "c_abi/args.h"
#include "c_abi/bridge.h"
#include "c_abi/error.h"
#include "c_abi/handles.h"
#include "statement/spec.h"

namespace quarn::c_abi {
namespace {

using statement::TypedValue;

// The shared message for the set-SQL, bind and raw-parameter entry points; the other entry points
// name themselves in their messages.
constexpr const char* kNullStatement = "statement handle must not be null";

// Formats an invalid-argument status naming the rejected ordinal and kMaxPositionalOrdinal.
QuarnStatus ordinal_too_large(std::uint64_t ordinal) {
  return invalid_argument_status(fmt::format("positional parameter ordinal {} exceeds the maximum of {}",
                                             ordinal, statement::kMaxPositionalOrdinal));
}

// Callers check the ordinal limit first; any error bind_positional still returns is stored as the
// last error and its status returned.
QuarnStatus bind_value(QuarnStatementHandle* stmt, std::uint64_t ordinal, TypedValue value) {
  Status bound = stmt->statement.spec().bind_positional(ordinal, std::move(value));
  if (!bound) return store_last_error_status(std::move(bound).error());
  return QUARN_STATUS_OK;
}

// bind_typed_parameter: the four binds of values that need no conversion.
QuarnStatus bind_typed_parameter(QuarnStatementHandle* stmt, std::uint64_t ordinal,
                                 TypedValue value) noexcept {
  // Checks run in order: null statement, then the ordinal limit, then the bind. No made_here check
  // is made, because binding only changes the statement's spec on the calling thread.
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (stmt == nullptr) return invalid_argument_status(kNullStatement);
    if (ordinal > statement::kMaxPositionalOrdinal) return ordinal_too_large(ordinal);
    return bind_value(stmt, ordinal, std::move(value));
  });
}

}  // namespace
}  // namespace quarn::c_abi

using namespace quarn;
using namespace quarn::c_abi;

extern "C" {

QUARN_EXPORT QuarnStatus quarn_statement_set_sql(QuarnStatementHandle* stmt, const char* sql) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (stmt == nullptr) return invalid_argument_status(kNullStatement);
    if (sql == nullptr) return invalid_argument_status("sql must not be null");
    std::string_view text(sql);
    if (!valid_utf8(text)) return invalid_argument_status("sql is not valid UTF-8");
    stmt->statement.spec().set_sql(std::string(text));
    return QUARN_STATUS_OK;
  });
}

// The four typed binds forward their size_t ordinal, widened to uint64, with an already-typed
// value.
QUARN_EXPORT QuarnStatus quarn_statement_bind_null(QuarnStatementHandle* stmt, size_t ordinal) {
  return bind_typed_parameter(stmt, ordinal, TypedValue::Null{});
}

QUARN_EXPORT QuarnStatus quarn_statement_bind_bool(QuarnStatementHandle* stmt, size_t ordinal,
                                                   bool value) {
  return bind_typed_parameter(stmt, ordinal, TypedValue::Boolean{value});
}

QUARN_EXPORT QuarnStatus quarn_statement_bind_int64(QuarnStatementHandle* stmt, size_t ordinal,
                                                    int64_t value) {
  return bind_typed_parameter(stmt, ordinal, TypedValue::BigInt{value});
}

QUARN_EXPORT QuarnStatus quarn_statement_bind_double(QuarnStatementHandle* stmt, size_t ordinal,
                                                     double value) {
  return bind_typed_parameter(stmt, ordinal, TypedValue::Double{value});
}

// Unlike the typed binds, a null value is rejected before the ordinal is checked. The text must
// also be valid UTF-8 and is copied into the bound value.
QUARN_EXPORT QuarnStatus quarn_statement_bind_string(QuarnStatementHandle* stmt, size_t ordinal,
                                                     const char* value) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (stmt == nullptr) return invalid_argument_status(kNullStatement);
    if (value == nullptr) return invalid_argument_status("string parameter value must not be null");
    if (ordinal > statement::kMaxPositionalOrdinal) return ordinal_too_large(ordinal);
    std::string_view text(value);
    if (!valid_utf8(text)) return invalid_argument_status("string parameter is not valid UTF-8");
    return bind_value(stmt, ordinal, TypedValue::String{std::string(text)});
  });
}

// A raw parameter needs a non-empty UTF-8 sql_type. A null or empty name leaves name unset, and a
// null value leaves value unset. It goes through add_raw_parameter rather than bind_positional, so
// no ordinal limit applies.
QUARN_EXPORT QuarnStatus quarn_statement_bind_parameter(QuarnStatementHandle* stmt,
                                                        const char* name, const char* sql_type,
                                                        const char* value) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (stmt == nullptr) return invalid_argument_status(kNullStatement);
    if (sql_type == nullptr) return invalid_argument_status("parameter sql_type must not be null");
    std::string_view type(sql_type);
    if (!valid_utf8(type)) return invalid_argument_status("parameter sql_type is not valid UTF-8");
    if (type.empty()) return invalid_argument_status("parameter sql_type must not be empty");
    client::StatementParameter parameter;
    parameter.type = std::string(type);
    if (name != nullptr) {
      std::string_view n(name);
      if (!valid_utf8(n)) return invalid_argument_status("parameter name is not valid UTF-8");
      if (!n.empty()) parameter.name = std::string(n);
    }
    if (value != nullptr) {
      std::string_view v(value);
      if (!valid_utf8(v)) return invalid_argument_status("parameter value is not valid UTF-8");
      parameter.value = std::string(v);
    }
    stmt->statement.spec().add_raw_parameter(std::move(parameter));
    return QUARN_STATUS_OK;
  });
}

QUARN_EXPORT QuarnStatus quarn_statement_execute(QuarnStatementHandle* stmt,
                                                 QuarnExecutedStatementHandle** out) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (stmt == nullptr) return invalid_argument_status("quarn_statement_execute: stmt must not be null");
    if (out == nullptr) return invalid_argument_status("quarn_statement_execute: out must not be null");
    // Execution needs the session's runtime, so inherited handles are refused here, unlike binding
    // and set_sql.
    if (!made_here(*stmt)) return inherited_handle_status("this statement handle");
    // The execute retires the executed handle given out before, whose
    // stream this interface refuses from now on: its reader stops once the
    // call can no longer be refused (a refused call leaves that handle as
    // it was), before the execute starts. Statement::execute records the
    // statement telemetry (SQL, EXECUTE_STATEMENT) itself.
    statement::Statement& statement = stmt->statement;
    Blocking<std::unique_ptr<statement::ExecutedStatement>> executed = run_blocking(
        statement.execute(), [&statement]() noexcept { statement.abandon_results(); });
    // On failure *out stays unwritten and no executed handle is created.
    if (!executed) return executed.error();
    auto handle = std::make_unique<QuarnExecutedStatementHandle>();
    // The query id is copied from statement_id before the executed statement is moved into the
    // handle.
    handle->query_id = message_to_c_string((*executed)->statement_id());
    handle->executed = std::move(*executed);
    *out = handle.release();
    return QUARN_STATUS_OK;
  });
}

// Ignores both arguments and always reports invalid argument; nothing is written.
QUARN_EXPORT QuarnStatus quarn_statement_submit(QuarnStatementHandle*, void**) {
  return guarded([]() -> QuarnStatus {
    clear_last_error();
    return invalid_argument_status(
        "async submit is not exposed over the v0 C ABI; use the synchronous execute path");
  });
}

QUARN_EXPORT QuarnStatus quarn_statement_close(QuarnStatementHandle* stmt) {
  return guarded_taking(stmt, [&]() -> QuarnStatus {
    clear_last_error();
    if (stmt == nullptr) return invalid_argument_status("quarn_statement_close: stmt must not be null");
    // The statement is moved into a heap object that is never deleted, so it is not destroyed
    // here. Unlike session close, this path still returns QUARN_STATUS_OK.
    if (!made_here(*stmt)) {
      // Its session belongs to the parent's runtime: free only the C handle.
      new statement::Statement(std::move(stmt->statement));
      delete stmt;
      return QUARN_STATUS_OK;
    }
    // Releasing the statement invalidates its latest executed handle, whose
    // stream this interface refuses from now on: its reader stops here. The
    // handle still closes its own server statement when it is closed.
    stmt->statement.abandon_results();
    delete stmt;
    return QUARN_STATUS_OK;
  });
}

QUARN_EXPORT QuarnStatus quarn_statement_canceller_new(QuarnStatementHandle* stmt,
                                                       QuarnCancellerHandle** out) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (stmt == nullptr) {
      return invalid_argument_status("quarn_statement_canceller_new: stmt must not be null");
    }
    if (out == nullptr) {
      return invalid_argument_status("quarn_statement_canceller_new: out must not be null");
    }
    if (!made_here(*stmt)) return inherited_handle_status("this statement handle");
    *out = new QuarnCancellerHandle{stmt->statement.canceller()};
    return QUARN_STATUS_OK;
  });
}

QUARN_EXPORT QuarnStatus quarn_statement_canceller_cancel(QuarnCancellerHandle* handle,
                                                          bool* cancelled) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    // *cancelled is reset first, so it reads false on every error path, including a null handle.
    if (cancelled != nullptr) *cancelled = false;
    if (handle == nullptr) {
      return invalid_argument_status("quarn_statement_canceller_cancel: handle must not be null");
    }
    if (!made_here(*handle)) return inherited_handle_status("this canceller handle");
    // The awaitable holds its own references to the session and the cancel
    // state.
    Blocking<bool> sent = run_blocking(handle->canceller.cancel());
    if (!sent) return sent.error();
    // The bool from cancel() is passed through to the caller only after the call succeeds.
    if (cancelled != nullptr) *cancelled = *sent;
    return QUARN_STATUS_OK;
  });
}

QUARN_EXPORT QuarnStatus quarn_statement_canceller_free(QuarnCancellerHandle* handle) {
  return guarded_taking(handle, [&]() -> QuarnStatus {
    clear_last_error();
    if (handle == nullptr) {
      return invalid_argument_status("quarn_statement_canceller_free: handle must not be null");
    }
    // The same never-deleted move as statement close, so the canceller is not destroyed on this
    // runtime.
    if (!made_here(*handle)) {
      new statement::StatementCanceller(std::move(handle->canceller));
      delete handle;
      return QUARN_STATUS_OK;
    }
    // For a handle made here, deleting it also destroys its canceller.
    delete handle;
    return QUARN_STATUS_OK;
  });
}

}  // extern "C"
