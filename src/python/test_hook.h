// A private hook for the module's own test suite: reaches the error mapping,
// the JSON conversion, the stream import, reference binding and the
// instruction-set level of the hot loops directly.
// Not in __all__ and not one of the module's functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace cw::py {

PyMethodDef* test_hook_def();

}  // namespace cw::py
