// Bodies that are not built yet. Each raises NotImplementedError naming its
// function, after the wrapper has converted every argument (so argument
// errors already behave as they will for the real body). To build a body,
// delete its function here and define it in src/python/body_<name>.cpp.
#include "python/bodies.h"

namespace cw::py {
namespace {

PyObject* pending(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet", name);
  return nullptr;
}

}  // namespace

PyObject* body_diff_arrow(DiffArgs) { return pending("diff_arrow"); }

}  // namespace cw::py
