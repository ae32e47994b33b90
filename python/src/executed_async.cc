// The Python `ExecutedAsyncStatement`: a submitted or re-attached statement
// that Python code polls, awaits, fetches, cancels and closes.
//
// status, await_result, fetch_result and cancel take shared borrows (the core
// handle allows them side by side), so one thread may wait in await_result
// while another polls or cancels; close takes the exclusive borrow.

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "errors.h"
#include "fetch.h"
#include "py_statement.h"

namespace quarn::python {

namespace {

// Every operation except statement_id, close and repr goes through this, so a closed statement
// raises raise_closed's InvalidStatementHandle error instead of touching a released handle.
PyExecutedAsyncStatement::Inner& open_inner(PyExecutedAsyncStatement& self) {
  if (!self.inner) raise_closed("ExecutedAsyncStatement");
  return *self.inner;
}

// The Python text of a state; the core's Canceled is spelled "Cancelled".
const char* state_text(statement::StatementOutcome::Kind kind) {
  using K = statement::StatementOutcome::Kind;
  switch (kind) {
    case K::Pending: return "Pending";
    case K::Running: return "Running";
    case K::Succeeded: return "Succeeded";
    case K::Failed: return "Failed";
    case K::Canceled: return "Cancelled";
    case K::Closed: return "Closed";
  }
  // Fallback after the switch for a value that no case matches.
  return "Pending";
}

nb::object statement_id(PyExecutedAsyncStatement& self) {
  // statement_id was copied at construction, so it stays readable after close, which only clears
  // inner.
  SharedBorrow borrow(self.borrow);
  return nb::str(self.statement_id.data(), self.statement_id.size());
}

nb::object status(PyExecutedAsyncStatement& self) {
  SharedBorrow borrow(self.borrow);
  PyExecutedAsyncStatement::Inner& inner = open_inner(self);
  refuse_if_foreign(*inner.runtime);
  statement::StatementOutcome outcome =
      value_or_raise(run_blocking(inner.runtime, inner.handle->status()),
                     inner.runtime->log_span().get());
  nb::object failure = nb::none();
  // A failed statement is a value here, not an exception: polling callers
  // branch on it without a try/except.
  if (outcome.kind == statement::StatementOutcome::Kind::Failed && outcome.error) {
    // The instance is built and its debug event is logged in the session span, but the error is
    // not raised.
    failure = quarn_error_to_py(*outcome.error, inner.runtime->log_span().get());
  }
  // Example: a running statement gives ("Running", None); a canceled one gives ("Cancelled",
  // None).
  return nb::make_tuple(nb::str(state_text(outcome.kind)), failure);
}

nb::object await_result(PyExecutedAsyncStatement& self) {
  SharedBorrow borrow(self.borrow);
  PyExecutedAsyncStatement::Inner& inner = open_inner(self);
  refuse_if_foreign(*inner.runtime);
  // A copy of the reference is taken so it can be moved into the new ResultStream while inner
  // keeps its own.
  RuntimeRef runtime = inner.runtime;
  std::unique_ptr<reader::ResultStream> stream =
      value_or_raise(run_interruptible(runtime, inner.handle->await_result()),
                     runtime->log_span().get());
  // The stream is moved out of its unique_ptr into the Python object, which owns it from here on.
  return new_result_stream_object(std::move(*stream), std::move(runtime));
}

nb::object fetch_result(PyExecutedAsyncStatement& self) {
  SharedBorrow borrow(self.borrow);
  PyExecutedAsyncStatement::Inner& inner = open_inner(self);
  refuse_if_foreign(*inner.runtime);
  RuntimeRef runtime = inner.runtime;
  std::unique_ptr<reader::ResultStream> stream =
      value_or_raise(run_blocking(runtime, inner.handle->fetch_result()), runtime->log_span().get());
  return new_result_stream_object(std::move(*stream), std::move(runtime));
}

void cancel(PyExecutedAsyncStatement& self) {
  SharedBorrow borrow(self.borrow);
  PyExecutedAsyncStatement::Inner& inner = open_inner(self);
  refuse_if_foreign(*inner.runtime);
  // The call's value is discarded; only its error matters.
  value_or_raise(run_blocking(inner.runtime, inner.handle->cancel()), inner.runtime->log_span().get());
}

void close(PyExecutedAsyncStatement& self) {
  // Takes the exclusive borrow, so close cannot overlap any shared-borrow operation on the same
  // object.
  ExclusiveBorrow borrow(self.borrow);
  refuse_close_if_foreign(self.inner);
  // A repeated close returns here, which makes close idempotent.
  if (!self.inner) return;
  Status closed = run_blocking(self.inner->runtime, self.inner->handle->close());
  // The span is copied before inner is released, so the close error can still be logged in it.
  const logging::Span span = self.inner->runtime->log_span();
  // Closed whatever the outcome: releasing a handle whose DELETE failed
  // starts the core's background close.
  std::optional<PyExecutedAsyncStatement::Inner> inner = std::exchange(self.inner, std::nullopt);
  // Parts are released before the close result is raised, so the object ends closed even when
  // value_or_raise throws.
  release_parts(inner);
  value_or_raise(std::move(closed), span.get());
}

std::string repr(PyExecutedAsyncStatement& self) {
  SharedBorrow borrow(self.borrow);
  // Reports only whether inner is held, with no runtime call and no server-side state.
  return fmt::format("ExecutedAsyncStatement(statement_id={}, state={})", self.statement_id,
                     self.inner ? "open" : "closed");
}

}  // namespace

nb::object new_executed_async_object(std::unique_ptr<statement::ExecutedAsyncStatement> handle,
                                     RuntimeRef runtime) {
  // Built as a unique_ptr so a step that throws before the cast frees it; release then passes
  // ownership to the Python object through take_ownership.
  auto payload = std::make_unique<PyExecutedAsyncStatement>();
  // Read before the handle is moved into inner.
  payload->statement_id = handle->statement_id();
  payload->inner.emplace(PyExecutedAsyncStatement::Inner{std::move(runtime), std::move(handle)});
  return nb::cast(payload.release(), nb::rv_policy::take_ownership);
}

void register_executed_async_statement(nb::module_& m) {
  nb::class_<PyExecutedAsyncStatement> cls(m, "ExecutedAsyncStatement", "");
  // __init__ always raises TypeError, so instances come only from new_executed_async_object.
  cls.def("__init__", [](PyExecutedAsyncStatement*, nb::args, nb::kwargs) {
    raise_no_constructor("ExecutedAsyncStatement");
  });
  // statement_id is a read-only property. Each string after a method is its Python docstring, with
  // the signature line first.
  cls.def_prop_ro("statement_id", &statement_id,
                  nb::for_getter(nb::sig("def statement_id(self, /) -> str")))
      .def("status", &status, nb::sig("def status(self) -> tuple[str, QuarnError | None]"),
           "status($self)\n--\n\n"
           "Single-shot status check: one status request, no polling.\n\n"
           "Returns the tuple `(state, failure)`: `state` is one of \"Pending\",\n"
           "\"Running\", \"Succeeded\", \"Failed\", \"Cancelled\", \"Closed\";\n"
           "`failure` is `None` except for \"Failed\", where it is a `QuarnError`\n"
           "instance (attributes code, message, sql_state, error_code,\n"
           "vendor_code, http_status, retryable, query_id) returned as a value,\n"
           "not raised, so polling callers can branch without a try/except.")
      .def("await_result", &await_result, nb::sig("def await_result(self) -> ResultStream"),
           "await_result($self)\n--\n\n"
           "Block until the statement reaches a terminal state and return a\n"
           "`ResultStream` over its results. Polling runs on the session runtime\n"
           "at the session's poll_interval / poll_timeout cadence. `Failed` /\n"
           "`Cancelled` raise `QuarnError`. Ctrl-C ends the wait with\n"
           "`KeyboardInterrupt`; a submitted statement is then cancelled in the\n"
           "background.")
      .def("fetch_result", &fetch_result, nb::sig("def fetch_result(self) -> ResultStream"),
           "fetch_result($self)\n--\n\n"
           "Fetch the result without polling. Call it after `status()` reports\n"
           "`Succeeded` or `Closed`; a statement still running raises\n"
           "`QuarnError`.")
      .def("cancel", &cancel, nb::sig("def cancel(self) -> None"),
           "cancel($self)\n--\n\nCancel the in-flight statement on the server.")
      .def("close", &close, nb::sig("def close(self) -> None"),
           "close($self)\n--\n\n"
           "Close the statement (server-side `CloseStatement`). Idempotent.\n\n"
           "A `ResultStream` taken from it asks the service for nothing more:\n"
           "reading it goes on over what it already received, then raises one\n"
           "`QuarnError` (`InvalidStatementHandle`) saying the statement was\n"
           "closed. Dropping the handle does the same.")
      .def("__repr__", &repr);
}

}  // namespace quarn::python
