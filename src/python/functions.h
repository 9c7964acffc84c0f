// The module's function table (22 records in registration order), and how
// a function's work runs: under the panic guard, with the GIL released
// around the engine's part.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

#include "python/exceptions.h"

namespace cw::py {

// Points at the 22 method records followed by a sentinel record.
PyMethodDef* function_table();

// Runs `fn` under the module's panic guard: EngineError becomes its module
// exception, std::bad_alloc MemoryError, any other C++ exception the panic
// exception; nothing unwinds into the interpreter. Returns what `fn`
// returned, or NULL with an exception set.
template <class Fn>
PyObject* guarded(Fn&& fn) noexcept {
  try {
    PyObject* result = fn();
    if (result == nullptr && !PyErr_Occurred()) set_panic("a function returned no result and set no error");
    return result;
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// A module exec slot's body under the same guard: 0 when `body` returned,
// -1 with the exception set when it threw.
template <class Fn>
int guarded_exec(Fn&& body) noexcept {
  PyObject* done = guarded([&]() -> PyObject* {
    body();
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// Runs `work` with the GIL released and returns its result. Whatever `work`
// throws is rethrown after the GIL is taken back, so an EngineError reaches
// the function entry (and becomes its module exception) with the GIL held.
// `work` must not touch any Python object.
template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  struct Release {
    PyThreadState* saved = PyEval_SaveThread();
    ~Release() { PyEval_RestoreThread(saved); }
  } release;
  return work();
}

}  // namespace cw::py
