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

PyObject* body_profile_arrow(ProfileArgs) { return pending("profile_arrow"); }
PyObject* body_suggest_arrow(SuggestArgs) { return pending("suggest_arrow"); }
PyObject* body_diff_arrow(DiffArgs) { return pending("diff_arrow"); }
PyObject* body_scan_pii_arrow(ScanPiiArgs) { return pending("scan_pii_arrow"); }
PyObject* body_detect_leakage_arrow(LeakageArgs) { return pending("detect_leakage_arrow"); }

}  // namespace cw::py
