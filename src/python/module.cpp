#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int module_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", "0.7.1");
}

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_corbelwick", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit__corbelwick(void) { return PyModuleDef_Init(&module_def); }
