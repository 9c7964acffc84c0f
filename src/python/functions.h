// The module's function table (22 records in registration order), and how
// a function's work runs: under the panic guard, with the GIL released
// around the engine's part.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <type_traits>

#include "python/exceptions.h"

namespace cw::py {

// Points at the 22 method records followed by a sentinel record.
PyMethodDef* function_table();

// Runs `fn` under the module's panic guard: EngineError becomes its module
// exception, std::bad_alloc MemoryError, any other C++ exception the panic
// exception. Returns what `fn` returned, or NULL with an exception set.
//
// One thing passes through: the forced unwind with which the interpreter
// ends a daemon thread that wants the GIL back after finalization began
// (pthread_exit; see handling_foreign_exception in lib/error.h). It must
// reach the thread's start without being caught for good, or the C library
// aborts the process; so this guard is not noexcept, and neither is any
// frame of the module between a point where the GIL may be taken back and
// here.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  try {
    PyObject* result = fn();
    if (result == nullptr && !PyErr_Occurred()) set_panic("a function returned no result and set no error");
    return result;
  } catch (...) {
    if (handling_foreign_exception()) throw;
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// A module exec slot's body under the same guard: 0 when `body` returned,
// -1 with the exception set when it threw.
template <class Fn>
int guarded_exec(Fn&& body) {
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
//
// The GIL is taken back by plain calls, never by a destructor: on a daemon
// thread after finalization began, taking it back ends the thread with a
// forced unwind, which a destructor (noexcept) would turn into
// std::terminate. A forced unwind that comes out of `work` (a stream's
// callback that wanted the GIL) goes on without the GIL: it is not this
// thread's any more.
template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  PyThreadState* saved = PyEval_SaveThread();
  [[maybe_unused]] std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  try {
    if constexpr (std::is_void_v<Result>) {
      work();
    } else {
      result.emplace(work());
    }
  } catch (...) {
    if (!handling_foreign_exception()) PyEval_RestoreThread(saved);
    throw;
  }
  PyEval_RestoreThread(saved);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace cw::py
