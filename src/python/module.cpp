// The extension module _corbelwick: multi-phase initialisation with one
// execution slot that adds the 22 functions, the exception classes and
// __version__, keeping __all__ in step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/exceptions.h"
#include "python/functions.h"
#include "python/test_hook.h"

namespace cw::py {
namespace {

struct Owned {
  PyObject* p;
  explicit Owned(PyObject* o) : p(o) {
    if (p == nullptr) throw_python_error();
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Py_XDECREF(p); }
};

void raise_wrong_type(PyObject* obj, const char* expected) {
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  const char* s = name ? PyUnicode_AsUTF8(name) : nullptr;
  if (s == nullptr) PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", s ? s : "<failed to extract type name>",
               expected);
  Py_XDECREF(name);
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
  Owned all_ref(all);
  if (!PyList_Check(all)) raise_wrong_type(all, "PyList");
  if (PyList_Append(all, name) != 0) fault_with_python_error("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, name, value) != 0) throw_python_error();
}

void add_exported(PyObject* module, const char* name, PyObject* value) {
  Owned key(PyUnicode_FromString(name));
  add_exported(module, key.p, value);
}

struct ClassExport {
  const char* name;
  ExceptionCell cell;
};

constexpr ClassExport kClassExports[] = {
    {"CorbelWickError", ExceptionCell::Base},
    {"ContractError", ExceptionCell::Contract},
    {"SchemaError", ExceptionCell::Schema},
    {"ResourceLimitError", ExceptionCell::ResourceLimit},
    {"CorbelWickCorruptDataError", ExceptionCell::CorruptData},
    {"CorruptDataError", ExceptionCell::CorruptData},  // the same class object, a second name
    {"CorbelWickIoError", ExceptionCell::Io},
    {"CorbelWickArrowError", ExceptionCell::Arrow},
    {"ReceiptError", ExceptionCell::Receipt},
};

void exec_steps(PyObject* module) {
  if (!PyModule_Check(module)) raise_wrong_type(module, "PyModule");
  Owned module_name(PyModule_GetNameObject(module));

  for (PyMethodDef* def = function_table(); def->ml_name != nullptr; ++def) {
    Owned fn(PyCMethod_New(def, module, module_name.p, nullptr));
    Owned name(PyObject_GetAttrString(fn.p, "__name__"));
    if (!PyUnicode_Check(name.p)) raise_wrong_type(name.p, "PyString");
    add_exported(module, name.p, fn.p);
  }

  for (const ClassExport& e : kClassExports) add_exported(module, e.name, get_exception_class(e.cell));

  Owned version(PyUnicode_FromString("0.7.1"));
  add_exported(module, "__version__", version.p);

  // Not part of __all__: the panic exception, so callers can name it, and
  // the private hook the module's own tests use.
  if (PyObject_SetAttrString(module, "PanicException", get_exception_class(ExceptionCell::Panic)) != 0) {
    throw_python_error();
  }
  Owned hook(PyCMethod_New(test_hook_def(), module, module_name.p, nullptr));
  if (PyObject_SetAttrString(module, test_hook_def()->ml_name, hook.p) != 0) throw_python_error();
}

int module_exec(PyObject* module) {
  PyObject* done = guarded([module]() -> PyObject* {
    exec_steps(module);
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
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
