// An owned Python reference, released on scope exit, so that unwinding
// through a PythonError or EngineError leaks nothing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/exceptions.h"

namespace cw::py {

class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // A daemon thread that the interpreter ends at finalization unwinds
  // without the GIL, after the interpreter stopped being initialized: what
  // it held is left as it is then. Dropping the last reference may run
  // Python code (a finaliser), during which the GIL may change hands and
  // the thread be ended that way: noexcept(false), so that on a scope's
  // ordinary exit that unwind goes on (see guarded()).
  ~Ref() noexcept(false) {
    if (p_ != nullptr && Py_IsInitialized()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Takes the new reference a C API call returned; NULL (an exception is set)
// throws PythonError.
inline Ref checked(PyObject* owned) {
  if (owned == nullptr) throw_python_error();
  return Ref(owned);
}

}  // namespace cw::py
