/*
 * Builds and raises the module's QuarnError exceptions and the interpreter's own exception types
 * for the binding layer. exception_of creates an instance of the lazily created class through
 * new_instance, then sets eleven attributes from a core QuarnError: optional fields become None,
 * and error_details_json is capped by truncate_error_details. The raise functions make the built
 * exception pending with PyErr_SetObject or PyErr_SetString and then throw nb::python_error, which
 * carries it back to Python. Argument failures get the note "while processing '<param>'" through
 * add_param_note, which quietly skips it where add_note is absent or fails.
 */
#include "errors.h"

#include <fmt/format.h>

#include "module_log.h"

namespace quarn::python {

namespace nb = nanobind;

namespace {

// Byte cap on error_details_json. A text of exactly this many bytes is kept whole; a longer one is
// cut at or just below it by truncate_error_details.
constexpr std::size_t kErrorDetailsCap = 65536;

PyObject* make_exception_type() {
  PyObject* type = PyErr_NewExceptionWithDoc("vantrel_sql_quarn.QuarnError", nullptr,
                                             PyExc_Exception, nullptr);
  if (type == nullptr) {
    // The pending Python error is cleared so the C++ exception is the only report of the failure.
    PyErr_Clear();
    throw std::runtime_error("Failed to initialize new exception type.");
  }
  return type;
}

// Error texts are valid UTF-8 by the time they get here; should one slip
// through, its bad bytes become U+FFFD instead of a UnicodeDecodeError that
// would replace the error being raised.
nb::object text_of(std::string_view v) {
  PyObject* s = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
  // A null result leaves a Python error pending, which nb::python_error captures and rethrows as a
  // C++ exception.
  if (s == nullptr) throw nb::python_error();
  // steal adopts the new reference without adding one, so the string is freed exactly once, with
  // the returned handle.
  return nb::steal(s);
}

nb::object opt_str(const std::optional<std::string>& v) {
  if (!v) return nb::none();
  return text_of(*v);
}

template <class T>
nb::object opt_int(const std::optional<T>& v) {
  if (!v) return nb::none();
  // Widens any integral T to long long, so one nb::int_ conversion serves both vendor_code and
  // http_status.
  return nb::int_(static_cast<long long>(*v));
}

nb::object new_instance(const std::string& arg) {
  nb::object text = text_of(arg);
  // Calls the cached class with the text as its only positional argument, so exc.args[0] holds the
  // message.
  PyObject* exc = PyObject_CallFunctionObjArgs(quarn_error_type(), text.ptr(), nullptr);
  if (exc == nullptr) throw nb::python_error();
  return nb::steal(exc);
}

// Adds the note naming the parameter being converted. Notes exist from
// Python 3.11 on; elsewhere the exception goes without.
void add_param_note(PyObject* exc, std::string_view param) {
  std::string note = fmt::format("while processing '{}'", param);
  // The attribute check keeps an AttributeError from being set where add_note is absent.
  if (PyObject_HasAttrString(exc, "add_note")) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "s#", note.data(),
                                      static_cast<Py_ssize_t>(note.size()));
    // A failed add_note is dropped. The note is optional and must not replace the exception being
    // raised. Py_XDECREF accepts the null result.
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  }
}

// The exception instance for `error` (see quarn_error_to_py).
nb::object exception_of(const QuarnError& error) {
  nb::object exc = new_instance(error.message);
  std::optional<std::string> details;
  // Only the details text is capped; message and the other strings go through whole.
  if (error.error_details_json) details = truncate_error_details(*error.error_details_json);
  std::string_view code = to_string(error.kind);
  // Every value is built before any attribute is set, so a conversion that throws leaves no
  // half-filled instance behind.
  const std::pair<const char*, nb::object> attrs[] = {
      {"code", nb::str(code.data(), code.size())},
      {"message", text_of(error.message)},
      {"sql_state", opt_str(error.sql_state)},
      {"error_code", opt_str(error.error_code)},
      {"vendor_code", opt_int(error.vendor_code)},
      {"http_status", opt_int(error.http_status)},
      {"retryable", nb::bool_(error.retryable)},
      {"query_id", opt_str(error.query_id)},
      {"display_message", opt_str(error.display_message)},
      {"diagnostic_info", opt_str(error.diagnostic_info)},
      {"error_details_json", opt_str(details)},
  };
  for (const auto& [name, value] : attrs) {
    if (PyObject_SetAttrString(exc.ptr(), name, value.ptr()) != 0) {
      // If setting an attribute fails, a fresh instance carrying only the combined message is
      // returned instead. The caller still gets a QuarnError, but that instance has none of the
      // attributes.
      nb::python_error failure;  // takes the pending error
      return new_instance(fmt::format(
          "failed to attach quarn error attributes (original quarn error: {}): {}",
          error.message, failure.what()));
    }
  }
  return exc;
}

}  // namespace

PyObject* quarn_error_type() {
  // Created once per process under the interpreter lock and never freed:
  // instances raised late in shutdown still need their class.
  static PyObject* type = make_exception_type();
  return type;
}

std::string truncate_error_details(std::string_view text) {
  // Example: a 70000-byte ASCII text keeps 65536 bytes and ends with "…[truncated 4464 bytes]".
  if (text.size() <= kErrorDetailsCap) return std::string(text);
  // text[keep] is in range because the size is above the cap here. Example: if a three-byte
  // character occupies bytes 65535–65537, text[65536] is a continuation byte, so keep steps back
  // to 65535. The whole character then counts as truncated, and 65535 bytes are kept.
  std::size_t keep = kErrorDetailsCap;
  // Step back to the start of the character that contains byte `keep`.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}\u2026[truncated {} bytes]", text.substr(0, keep), text.size() - keep);
}

nb::object quarn_error_to_py(QuarnError error, const logging::SpanContext* span) {
  // The debug event is logged before the instance is built, with the message appended unmodified
  // to the log text.
  module_log(logging::Level::Debug,
             "mapping quarn error to QuarnError: " + error.message,
             {logging::field("code", logging::Rendered(to_string(error.kind))),
              logging::field("retryable", error.retryable)},
             span);
  return exception_of(error);
}

void raise_quarn_error(QuarnError error, const logging::SpanContext* span) {
  nb::object exc = quarn_error_to_py(std::move(error), span);
  // Setting an instance as the pending exception makes Python raise that very object;
  // nb::python_error then captures it as the C++ exception.
  PyErr_SetObject(quarn_error_type(), exc.ptr());
  throw nb::python_error();
}

void raise_quarn_error_unlogged(QuarnError error) {
  // Skips quarn_error_to_py, and with it module_log.
  nb::object exc = exception_of(error);
  PyErr_SetObject(quarn_error_type(), exc.ptr());
  throw nb::python_error();
}

void raise_closed(std::string_view class_name) {
  // gil_scoped_acquire also works when this thread already holds the lock.
  nb::gil_scoped_acquire locked;
  std::string text = fmt::format("{} is closed", class_name);
  nb::object exc = new_instance(text);
  // Mirrors exception_of's eleven attribute names, so code that reads attributes treats a
  // closed-object error like any other QuarnError.
  const std::pair<const char*, nb::object> attrs[] = {
      {"code", nb::str("InvalidStatementHandle")},
      {"message", nb::str(text.data(), text.size())},
      {"sql_state", nb::none()},
      {"error_code", nb::none()},
      {"vendor_code", nb::none()},
      {"http_status", nb::none()},
      {"retryable", nb::bool_(false)},
      {"query_id", nb::none()},
      {"display_message", nb::none()},
      {"diagnostic_info", nb::none()},
      {"error_details_json", nb::none()},
  };
  for (const auto& [name, value] : attrs) {
    // Unlike exception_of, a failed attribute set here raises the Python error itself and adds no
    // fallback instance.
    if (PyObject_SetAttrString(exc.ptr(), name, value.ptr()) != 0) throw nb::python_error();
  }
  PyErr_SetObject(quarn_error_type(), exc.ptr());
  throw nb::python_error();
}

void raise_py(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void raise_arg_error(PyObject* type, const std::string& message, std::string_view param) {
  // Unlike raise_py, this builds the instance explicitly so the note can be attached before it is
  // raised.
  PyObject* exc = PyObject_CallFunction(type, "s#", message.data(),
                                        static_cast<Py_ssize_t>(message.size()));
  if (exc == nullptr) throw nb::python_error();
  add_param_note(exc, param);
  PyErr_SetObject(type, exc);
  // PyErr_SetObject takes its own reference, so the local one is dropped.
  Py_DECREF(exc);
  throw nb::python_error();
}

void reraise_with_note(std::string_view param) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns a lazily set type and value pair into a real instance, so add_note has an
  // object to act on. value stays null when nothing was pending.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) add_param_note(value, param);
  // Hands the three references back to the interpreter, keeping the original type and traceback.
  PyErr_Restore(type, value, tb);
  throw nb::python_error();
}

void raise_no_constructor(std::string_view class_name) {
  raise_py(PyExc_TypeError,
           fmt::format("cannot create 'vantrel_sql_quarn.{}' instances", class_name));
}

}  // namespace quarn::python
