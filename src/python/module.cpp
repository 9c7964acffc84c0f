// The extension module _corbelwick: multi-phase initialisation with one
// execution slot that adds the 22 functions, the exception classes and
// __version__, keeping __all__ in step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "lib/simd.h"
#include "lib/version.h"
#include "lib/worker_pool.h"
#include "python/arguments.h"
#include "python/exceptions.h"
#include "python/functions.h"
#include "python/ref.h"

namespace cw::py {
namespace {

[[noreturn]] void raise_wrong_type(PyObject* obj, const char* expected) {
  const std::string text = "'" + py_type_name(obj) + "' object is not an instance of '" + expected + "'";
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw_python_error();
}

// Appends the name to __all__ (creating the list when the module has none),
// then sets the attribute.
void add_exported(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) throw_python_error();
    if (PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DECREF(all);
      throw_python_error();
    }
  }
  Ref all_ref(all);
  if (!PyList_Check(all)) raise_wrong_type(all, "PyList");
  if (PyList_Append(all, name) != 0) fault_with_python_error("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, name, value) != 0) throw_python_error();
}

void add_exported(PyObject* module, const char* name, PyObject* value) {
  Ref key = checked(PyUnicode_FromString(name));
  add_exported(module, key.get(), value);
}

// A tuning variable of the environment that holds a value the engine does
// not understand is no reason to refuse the import: the engine falls back
// to a stated choice. It is said once, here, so that the fallback is never
// silent. (Reading them also fixes the level and the concurrency for the
// process.) A warning that the filters turn into an error fails the import.
void warn_about_environment() {
  for (const std::string* problem : {&simd_environment_problem(), &threads_environment_problem()}) {
    if (!problem->empty() && PyErr_WarnEx(PyExc_RuntimeWarning, problem->c_str(), 1) != 0) throw_python_error();
  }
}

void exec_steps(PyObject* module) {
  if (!PyModule_Check(module)) raise_wrong_type(module, "PyModule");
  Ref module_name = checked(PyModule_GetNameObject(module));

  for (PyMethodDef* def = function_table(); def->ml_name != nullptr; ++def) {
    Ref fn = checked(PyCMethod_New(def, module, module_name.get(), nullptr));
    Ref name = checked(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) raise_wrong_type(name.get(), "PyString");
    add_exported(module, name.get(), fn.get());
  }

  for (const ClassExport& e : kClassExports) add_exported(module, e.name, get_exception_class(e.cell));

  Ref version =
      checked(PyUnicode_FromStringAndSize(kModuleVersion.data(), static_cast<Py_ssize_t>(kModuleVersion.size())));
  add_exported(module, "__version__", version.get());

  // Not part of __all__: the panic exception, so callers can name it.
  if (PyObject_SetAttrString(module, kPanicName, get_exception_class(ExceptionCell::Panic)) != 0) {
    throw_python_error();
  }

  warn_about_environment();
}

int module_exec(PyObject* module) {
  return guarded_exec([module] {
    // The exception classes are process-wide, so a second interpreter
    // would raise the first one's classes; refuse it (newer interpreters
    // learn this from the slot below before they get here).
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError, "_corbelwick does not support subinterpreters");
      throw_python_error();
    }
    exec_steps(module);
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_corbelwick",  // m_name
    "",             // m_doc: empty, not absent
    0,              // m_size: no per-module state
    nullptr,        // m_methods: the functions are added by module_exec
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace
}  // namespace cw::py

PyMODINIT_FUNC PyInit__corbelwick(void) { return PyModuleDef_Init(&cw::py::module_def); }
