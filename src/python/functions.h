// The module's function table: 22 records in registration order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/exceptions.h"

namespace cw::py {

// Points at the 22 method records followed by a sentinel record.
PyMethodDef* function_table();

// Runs `fn` under the module's panic guard: EngineError becomes its module
// exception, std::bad_alloc MemoryError, any other C++ exception the panic
// exception; nothing unwinds
// into the interpreter. Returns what `fn` returned, or NULL with an
// exception set.
template <class Fn>
PyObject* guarded(Fn&& fn) noexcept {
  try {
    PyObject* result = fn();
    if (result == nullptr && !PyErr_Occurred()) set_panic("a function body returned no result and set no error");
    return result;
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace cw::py
