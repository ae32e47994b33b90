#include "args.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "errors.h"
#include "interpreter_gate.h"

namespace quarn::python {

std::string py_type_name(nb::handle h) {
  // The interpreter's own spelling of a type (its tp_name, which the stable
  // ABI does not expose): a class made by Python code is named alone;
  // a static type carries its module unless that is "builtins".
  PyTypeObject* type = Py_TYPE(h.ptr());
  nb::str name = nb::steal<nb::str>(PyType_GetName(type));
  if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) != 0) return name.c_str();
  nb::object module = nb::handle(reinterpret_cast<PyObject*>(type)).attr("__module__");
  if (!nb::isinstance<nb::str>(module)) return name.c_str();
  std::string module_name = nb::borrow<nb::str>(module).c_str();
  if (module_name == "builtins") return name.c_str();
  return module_name + "." + name.c_str();
}

void raise_wrong_type(nb::handle h, std::string_view expected, std::string_view param) {
  raise_arg_error(PyExc_TypeError, fmt::format("expected {}, not {}", expected, py_type_name(h)),
                  param);
}

namespace {

// What each conversion takes, in the words of its TypeError.
constexpr std::string_view kStr = "str";
constexpr std::string_view kInt = "int";
constexpr std::string_view kBool = "bool";
constexpr std::string_view kFloat = "float";
constexpr std::string_view kTuple = "tuple";
constexpr std::string_view kDict = "dict";
constexpr std::string_view kTextSequence = "a sequence of str";
constexpr std::string_view kIntSequence = "a sequence of int";
constexpr std::string_view kPairSequence = "a sequence of (str, str) tuples";
constexpr std::string_view kByteBuffer = "bytes, bytearray or a sequence of int";

// The C API calls below may run the caller's own Python code (`__index__`,
// `__float__`, a sequence's `__len__` and `__getitem__`, an item's
// `__del__`, a collection that any of these sets off), which may let the
// interpreter lock go; each runs through call_into_python, so a daemon
// thread that CPython ends there as the interpreter finalizes parks instead
// of unwinding through the module's frames into the binding library's
// dispatcher. Every other call made here runs no code of the caller's.

PyObject* index_of(nb::handle h) {
  return call_into_python([p = h.ptr()] { return PyNumber_Index(p); });
}

double real_of(nb::handle h) {
  return call_into_python([p = h.ptr()] { return PyFloat_AsDouble(p); });
}

int truth_of(nb::handle h) {
  return call_into_python([p = h.ptr()] { return PyObject_IsTrue(p); });
}

Py_ssize_t length_of(nb::handle h) {
  return call_into_python([p = h.ptr()] { return PySequence_Size(p); });
}

// An item a sequence handed out. The module may hold its last reference, so
// releasing it may run its `__del__`.
class SequenceItem {
 public:
  explicit SequenceItem(PyObject* owned) noexcept : p_(owned) {}
  SequenceItem(SequenceItem&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  SequenceItem& operator=(SequenceItem&&) = delete;
  ~SequenceItem() {
    if (p_ != nullptr) call_into_python([p = p_] { Py_DECREF(p); });
  }
  nb::handle get() const noexcept { return p_; }

 private:
  PyObject* p_;
};

// Reads a str as UTF-8. False when `h` is not a str.
bool read_str(nb::handle h, std::string& out, std::string_view param) {
  if (!PyUnicode_Check(h.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  // A str holding a lone surrogate cannot become UTF-8: the interpreter's
  // own UnicodeEncodeError, which names the character and its position,
  // goes to the caller.
  if (data == nullptr) reraise_with_note(param);
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// Any sequence other than str, as a list of its items; raises the "Can't
// extract `str` to `Vec`" error for a str and names `expected` for any other
// object that is no sequence.
std::vector<SequenceItem> sequence_items(nb::handle h, std::string_view expected,
                                         std::string_view param) {
  if (PyUnicode_Check(h.ptr())) {
    raise_arg_error(PyExc_TypeError, "Can't extract `str` to `Vec`", param);
  }
  if (!PySequence_Check(h.ptr())) raise_wrong_type(h, expected, param);
  Py_ssize_t n = length_of(h);
  if (n < 0) {
    PyErr_Clear();
    raise_wrong_type(h, expected, param);
  }
  std::vector<SequenceItem> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = call_into_python([p = h.ptr(), i] { return PySequence_GetItem(p, i); });
    if (item == nullptr) {
      PyErr_Clear();
      raise_wrong_type(h, expected, param);
    }
    items.emplace_back(item);
  }
  return items;
}

// An int (or an object with __index__; never a float) up to `max`.
std::uint64_t read_unsigned(nb::handle h, std::uint64_t max, std::string_view param) {
  if (PyFloat_Check(h.ptr()) || !PyIndex_Check(h.ptr())) raise_wrong_type(h, kInt, param);
  PyObject* idx = index_of(h);
  if (idx == nullptr) {
    PyErr_Clear();
    raise_wrong_type(h, kInt, param);
  }
  // An int proper (no subclass): releasing it runs no code.
  nb::object index = nb::steal(idx);
  int negative = PyObject_RichCompareBool(idx, nb::int_(0).ptr(), Py_LT);
  if (negative == 1) {
    raise_arg_error(PyExc_OverflowError, "can't convert negative int to unsigned", param);
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_arg_error(PyExc_OverflowError, "int too big to convert", param);
  }
  if (v > max) {
    raise_arg_error(PyExc_OverflowError, "out of range integral type conversion attempted",
                    param);
  }
  return v;
}

}  // namespace

std::string to_text(nb::handle h, std::string_view param) {
  std::string out;
  if (!read_str(h, out, param)) raise_wrong_type(h, kStr, param);
  return out;
}

std::optional<std::string> to_opt_text(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  return to_text(h, param);
}

std::optional<std::vector<std::string>> to_opt_text_list(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  std::vector<std::string> out;
  for (const SequenceItem& item : sequence_items(h, kTextSequence, param)) {
    out.push_back(to_text(item.get(), param));
  }
  return out;
}

std::optional<std::vector<std::uint16_t>> to_opt_port_list(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (const SequenceItem& item : sequence_items(h, kIntSequence, param)) {
    out.push_back(static_cast<std::uint16_t>(read_unsigned(item.get(), 0xFFFF, param)));
  }
  return out;
}

std::optional<std::string> to_opt_bytes(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  if (PyBytes_Check(h.ptr())) {
    return std::string(PyBytes_AsString(h.ptr()), static_cast<std::size_t>(PyBytes_Size(h.ptr())));
  }
  if (PyByteArray_Check(h.ptr())) {
    return std::string(PyByteArray_AsString(h.ptr()),
                       static_cast<std::size_t>(PyByteArray_Size(h.ptr())));
  }
  std::string out;
  for (const SequenceItem& item : sequence_items(h, kByteBuffer, param)) {
    out.push_back(static_cast<char>(read_unsigned(item.get(), 0xFF, param)));
  }
  return out;
}

bool to_flag(nb::handle h, std::string_view param) {
  if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
  // NumPy's boolean scalar, without importing NumPy.
  std::string name = py_type_name(h);
  if (name == "numpy.bool_" || name == "numpy.bool") {
    int v = truth_of(h);
    if (v >= 0) return v == 1;
    PyErr_Clear();
  }
  raise_wrong_type(h, kBool, param);
}

std::optional<bool> to_opt_flag(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  return to_flag(h, param);
}

std::optional<double> to_opt_real(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  double v = real_of(h);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_wrong_type(h, kFloat, param);
  }
  return v;
}

std::uint64_t to_u64(nb::handle h, std::string_view param) {
  return read_unsigned(h, std::numeric_limits<std::uint64_t>::max(), param);
}

std::optional<std::uint64_t> to_opt_u64(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  return to_u64(h, param);
}

std::optional<std::uint32_t> to_opt_u32(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  return static_cast<std::uint32_t>(
      read_unsigned(h, std::numeric_limits<std::uint32_t>::max(), param));
}

std::int64_t to_i64(nb::handle h, std::string_view param) {
  if (PyFloat_Check(h.ptr()) || !PyIndex_Check(h.ptr())) raise_wrong_type(h, kInt, param);
  PyObject* idx = index_of(h);
  if (idx == nullptr) {
    PyErr_Clear();
    raise_wrong_type(h, kInt, param);
  }
  nb::object index = nb::steal(idx);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  if (overflow != 0) raise_arg_error(PyExc_OverflowError, "int too big to convert", param);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_wrong_type(h, kInt, param);
  }
  return v;
}

std::optional<std::int64_t> to_opt_i64(nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  return to_i64(h, param);
}

std::optional<std::vector<std::pair<std::string, std::string>>> to_opt_header_pairs(
    nb::handle h, std::string_view param) {
  if (h.is_none()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const SequenceItem& entry : sequence_items(h, kPairSequence, param)) {
    nb::handle item = entry.get();
    if (!PyTuple_Check(item.ptr())) raise_wrong_type(item, kTuple, param);
    if (PyTuple_Size(item.ptr()) != 2) {
      raise_arg_error(PyExc_TypeError,
                      fmt::format("expected tuple of length 2, but got tuple of length {}",
                                  PyTuple_Size(item.ptr())),
                      param);
    }
    out.emplace_back(to_text(PyTuple_GetItem(item.ptr(), 0), param),
                     to_text(PyTuple_GetItem(item.ptr(), 1), param));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> to_opt_text_map(nb::handle h,
                                                                  std::string_view param) {
  if (h.is_none()) return std::nullopt;
  if (!PyDict_Check(h.ptr())) raise_wrong_type(h, kDict, param);
  std::map<std::string, std::string> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(h.ptr(), &pos, &key, &value)) {
    std::string k = to_text(key, param);
    out[std::move(k)] = to_text(value, param);
  }
  return out;
}

}  // namespace quarn::python
