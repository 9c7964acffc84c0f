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
  ~Ref() { Py_XDECREF(p_); }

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
