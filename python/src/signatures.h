// Text signatures: every public callable of the module introduces itself to
// `inspect.signature`, `help()` and editors the way the interpreter's own
// builtins do.
//
// A callable's docstring starts with its text-signature block:
//
//     name($self, a, b)
//     --
//
// The binding layer's functions do not expose that block to `inspect`, so
// after the classes are registered each public function with such a block is
// wrapped in a small method descriptor that forwards every call unchanged and
// exposes `__text_signature__` (the parameter list of the block), `__doc__`
// (the text after it), `__name__`, `__qualname__` and, for the stub
// generator, the typed `def` line of the wrapped function. The wrapper binds
// to an instance like a Python function (as a `types.MethodType`).
#pragma once

#include <nanobind/nanobind.h>

namespace quarn::python {

namespace nb = nanobind;

// Wraps the functions of `m` and the methods of its classes whose docstrings
// start with a text-signature block. A class's constructor takes the block
// at the head of the class docstring. Raises on failure (the import fails).
void install_text_signatures(nb::module_& m);

}  // namespace quarn::python
