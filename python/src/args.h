// Conversion of the arguments of the module's functions from Python objects,
// raising on failure with a note naming the argument, and the interpreter's
// own spellings of types and texts used in messages.
//
// Every function of the module takes its arguments as nb::handle and
// converts them here, never through the binding library's own casters: a
// conversion may run the caller's code (`__index__`, a sequence's items),
// which may let the interpreter lock go, and each such call here catches
// the unwind of a thread that CPython ends meanwhile (call_into_python).
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "logging/log.h"

namespace quarn::python {

namespace nb = nanobind;

// Each converts one argument or raises the conversion's exception (TypeError,
// or OverflowError for an integer out of range) with the note naming
// `param`. The optional forms give nullopt for None.

std::string to_text(nb::handle h, std::string_view param);
std::optional<std::string> to_opt_text(nb::handle h, std::string_view param);
std::optional<std::vector<std::string>> to_opt_text_list(nb::handle h, std::string_view param);
std::optional<std::vector<std::uint16_t>> to_opt_port_list(nb::handle h, std::string_view param);
std::optional<std::string> to_opt_bytes(nb::handle h, std::string_view param);
bool to_flag(nb::handle h, std::string_view param);
std::optional<bool> to_opt_flag(nb::handle h, std::string_view param);
std::optional<double> to_opt_real(nb::handle h, std::string_view param);
std::uint64_t to_u64(nb::handle h, std::string_view param);
std::optional<std::uint64_t> to_opt_u64(nb::handle h, std::string_view param);
std::optional<std::uint32_t> to_opt_u32(nb::handle h, std::string_view param);
std::int64_t to_i64(nb::handle h, std::string_view param);
std::optional<std::int64_t> to_opt_i64(nb::handle h, std::string_view param);
std::optional<std::vector<std::pair<std::string, std::string>>> to_opt_header_pairs(
    nb::handle h, std::string_view param);
std::optional<std::map<std::string, std::string>> to_opt_text_map(nb::handle h,
                                                                  std::string_view param);

// Raises TypeError "expected <expected>, not <type of h>" with the note
// naming `param`. `expected` is what the argument takes in Python's terms,
// as "str" or "a sequence of str".
[[noreturn]] void raise_wrong_type(nb::handle h, std::string_view expected,
                                   std::string_view param);

// The name the interpreter gives the type of `h` in its own messages, as
// "int" or "numpy.bool_".
std::string py_type_name(nb::handle h);

// The quoted debug form of a text (double quotes, backslash before '"' and
// '\\', escapes for control characters): the form log fields take too.
using logging::debug_quoted;

}  // namespace quarn::python
