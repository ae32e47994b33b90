// Raising Python exceptions: the module's exception class `QuarnError` and
// the conversion of core errors into it, the interpreter's own exception
// types with a message, and argument conversion failures with the note that
// names the argument.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "logging/log.h"
#include "quarn_error.h"

namespace quarn::python {

// The cached class "vantrel_sql_quarn.QuarnError" (base Exception), created
// on first use.
PyObject* quarn_error_type();

// The exception instance for a core error: its only argument is the error's
// message field; attributes code, message, sql_state, error_code,
// vendor_code, http_status, retryable, query_id, display_message,
// diagnostic_info and error_details_json. Logs the debug event
// "mapping quarn error to QuarnError: ..." under the module's target, in
// `span`: the span of the session whose work failed, null when there is none.
nanobind::object quarn_error_to_py(QuarnError error, const logging::SpanContext* span = nullptr);

// Raises quarn_error_to_py(error, span).
[[noreturn]] void raise_quarn_error(QuarnError error, const logging::SpanContext* span = nullptr);

// Raises the exception of quarn_error_to_py without its debug event: for a
// child made by fork, where the log bridge's locks may have been held by
// one of the parent's threads at the fork, and so be held for good.
[[noreturn]] void raise_quarn_error_unlogged(QuarnError error);

// Raises the error for a call on a closed object: code
// "InvalidStatementHandle", message "{class_name} is closed", not retryable,
// every other attribute None.
[[noreturn]] void raise_closed(std::string_view class_name);

// The capped copy of an error-details text: at most 65536 bytes cut on a
// UTF-8 boundary, then "…[truncated N bytes]".
std::string truncate_error_details(std::string_view text);

// Sets `type(message)` as the current exception and throws nb::python_error.
[[noreturn]] void raise_py(PyObject* type, const std::string& message);

// Raises `type(message)` with the note "while processing '<param>'" added
// (conversion failures of an argument).
[[noreturn]] void raise_arg_error(PyObject* type, const std::string& message,
                                  std::string_view param);

// Raises the interpreter's pending exception (one a conversion call just
// set) as it is, with the note "while processing '<param>'" added.
[[noreturn]] void reraise_with_note(std::string_view param);

// The TypeError raised when Python code calls a class that has no
// constructor: "cannot create 'vantrel_sql_quarn.<name>' instances".
[[noreturn]] void raise_no_constructor(std::string_view class_name);

// Unwraps a core result or raises it, logged in `span` (see quarn_error_to_py).
template <class T>
T value_or_raise(Result<T> result, const logging::SpanContext* span = nullptr) {
  if (!result) raise_quarn_error(std::move(result).error(), span);
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace quarn::python
