/*
 * Converts the Python arguments of the module's functions into C++ values. py_extract_arguments
 * first matches positional and keyword arguments against a FunctionDesc, giving borrowed
 * references. The per-parameter extractors then convert each one. A failure leaves a Python
 * exception pending, adds the note "while processing '<param>'" through py_error_with_note, and
 * throws PythonError. Arrow streams come from the `__arrow_c_stream__` capsule or else a pyarrow
 * RecordBatchReader, into a zeroed ArrowArrayStream held by StreamBox until Arrow's import takes
 * it. The list conversions share convert_sequence, and secrets are copied from the str's code
 * points without any encoding step.
 */
#include "python/arguments.h"

#include <algorithm>

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <cstring>
#include <memory>

#include "lib/text.h"
#include "python/exceptions.h"
#include "python/ref.h"

namespace cw::py {
namespace {

std::string call_name(const FunctionDesc& fn) { return std::string(fn.name) + "()"; }

[[noreturn]] void raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw_python_error();
}

// "'int' object is not an instance of 'str'" / "'None' is not an instance of 'str'"
void set_downcast_error(PyObject* obj, const char* expected) {
  std::string text = obj == Py_None ? std::string("'None' is not an instance of '") + expected + "'"
                                    : "'" + py_type_name(obj) + "' object is not an instance of '" + expected + "'";
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

[[noreturn]] void raise_downcast_error(PyObject* obj, const char* expected) {
  set_downcast_error(obj, expected);
  throw_python_error();
}

// Expects an exception already pending: it annotates that exception and never returns.
[[noreturn]] void fail_with_note(const char* param) {
  py_error_with_note(param);
  throw_python_error();
}

// The explicit size keeps embedded NUL characters. A str with a lone surrogate has no UTF-8 form,
// so the call fails and its UnicodeEncodeError propagates.
std::string utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) throw_python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

// Text conversion without a note.
std::string extract_string_raw(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_downcast_error(obj, "str");
  return utf8_of(obj);
}

// Raises `error_type(text)` with the pending exception as its cause.
[[noreturn]] void raise_with_cause(PyObject* error_type, const std::string& text) {
  // The cause must be fetched before PyErr_SetString replaces it. Normalizing makes value() an
  // exception instance that PyException_SetCause accepts. With nothing pending, a plain error
  // without a cause is raised.
  PendingException cause = PendingException::fetch();
  cause.normalize();
  PyErr_SetString(error_type, text.c_str());
  if (cause.value() != nullptr) {
    PendingException raised = PendingException::fetch();
    raised.normalize();
    PyException_SetCause(raised.value(), Py_NewRef(cause.value()));  // steals a reference
    raised.restore();
  }
  throw_python_error();
}

// A stream whose contents were moved out has a null release, so only the struct itself is freed.
struct StreamDeleter {
  void operator()(ArrowArrayStream* s) const {
    if (s->release != nullptr) s->release(s);
    delete s;
  }
};
using StreamBox = std::unique_ptr<ArrowArrayStream, StreamDeleter>;

StreamBox new_stream() {
  // Zeroing makes release null, so the deleter never calls an uninitialised callback. It also lets
  // the check after `_export_to_c` see whether anything was exported.
  StreamBox box(new ArrowArrayStream);
  std::memset(box.get(), 0, sizeof(ArrowArrayStream));
  return box;
}

[[noreturn]] void raise_released_stream() {
  set_engine_error(EngineError::arrow(
      arrow::Status::Invalid("Cannot import released ArrowArrayStream: the stream was already consumed").ToString()));
  throw_python_error();
}

// Fills `stream` from the object's __arrow_c_stream__; false when it has no
// such attribute.
bool import_from_capsule_protocol(PyObject* obj, ArrowArrayStream* stream) {
  static const char* const kAttr = "__arrow_c_stream__";
  static const char* const kCapsule = "arrow_array_stream";
  Ref method(PyObject_GetAttrString(obj, kAttr));
  // Only a missing attribute means "not this protocol"; any other lookup error propagates
  // unchanged.
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    return false;
  }
  Ref capsule = checked(PyObject_CallNoArgs(method.get()));
  if (!PyCapsule_CheckExact(capsule.get())) {
    // The downcast TypeError is set first so that raise_with_cause chains it as the cause of the
    // message about the returned value.
    set_downcast_error(capsule.get(), "PyCapsule");
    raise_with_cause(PyExc_TypeError, std::string("Expected ") + kAttr + " to return a capsule.");
  }
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kCapsule));
  if (source == nullptr) {
    // A capsule with another name makes GetPointer fail with its own error. The guard ensures
    // there is always a pending exception to chain.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "PyCapsule_GetPointer returned NULL");
    raise_with_cause(PyExc_TypeError, std::string("Expected ") + kAttr + " to return a " + kCapsule + " capsule.");
  }
  // A capsule whose stream was moved out before (by us or anyone else) has
  // a null release callback: there is nothing left to read in it.
  if (source->release == nullptr) raise_released_stream();
  // Move the stream out; the capsule keeps an emptied structure, which its
  // destructor leaves alone.
  *stream = *source;
  // Nulling release marks the capsule's copy as consumed, so its destructor does nothing and a
  // second import hits raise_released_stream.
  source->release = nullptr;
  return true;
}

void import_from_pyarrow_reader(PyObject* obj, ArrowArrayStream* stream) {
  // pyarrow is imported only here, so importing the module does not pull
  // it in.
  Ref pyarrow = checked(PyImport_ImportModule("pyarrow"));
  Ref cls = checked(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  int is_reader = PyObject_IsInstance(obj, cls.get());
  // PyObject_IsInstance returns -1 on error, 0 for false and 1 for true.
  if (is_reader < 0) throw_python_error();
  if (is_reader == 0) {
    std::string expected = "RecordBatchReader";
    // A failed `__module__` lookup leaves an error pending, which the PyErr_Clear below discards.
    // The name is then just "RecordBatchReader".
    if (Ref module{PyObject_GetAttrString(cls.get(), "__module__")}; module && PyUnicode_Check(module.get())) {
      expected = utf8_of(module.get()) + "." + expected;
    }
    PyErr_Clear();
    raise_type_error("Expected instance of " + expected + ", got " + py_type_name(obj));
  }
  // pyarrow writes into the zeroed struct at this address. The method's result is only checked for
  // an error.
  Ref address = checked(PyLong_FromVoidPtr(stream));
  Ref done = checked(PyObject_CallMethod(obj, "_export_to_c", "O", address.get()));
  // A reader that exported nothing leaves release null, and that is reported like an
  // already-consumed stream.
  if (stream->release == nullptr) raise_released_stream();
}

}  // namespace

std::string py_type_name(PyObject* obj) {
  Ref name(PyType_GetQualName(Py_TYPE(obj)));
  Py_ssize_t n = 0;
  const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
  if (s == nullptr) {
    // Any error from the name lookup is cleared, so the fallback text is returned with nothing
    // pending.
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

void py_error_with_note(const char* param) {
  // The exception is taken out so that the add_note call runs with no error pending, then put
  // back. An object without a working add_note keeps its exception unannotated.
  PendingException pending = PendingException::fetch();
  if (!pending) return;
  pending.normalize();
  if (PyObject* value = pending.value()) {
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
    PyObject* done = note ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
    Py_XDECREF(note);
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
  }
  pending.restore();
}

void py_extract_arguments(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** out) {
  // Omitted parameters must read as nullptr, since the duplicate and missing checks below rely on
  // it.
  for (int i = 0; i < fn.count; ++i) out[i] = nullptr;
  if (nargs > fn.count) {
    const char* verb = nargs == 1 ? "was" : "were";
    // With count 3, required 1 and four positionals, this gives "f() takes from 1 to 3 positional
    // arguments but 4 were given".
    std::string text = fn.required == fn.count
                           ? call_name(fn) + " takes " + std::to_string(fn.count) + " positional arguments but " +
                                 std::to_string(nargs) + " " + verb + " given"
                           : call_name(fn) + " takes from " + std::to_string(fn.required) + " to " +
                                 std::to_string(fn.count) + " positional arguments but " + std::to_string(nargs) + " " +
                                 verb + " given";
    raise_type_error(text);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // In the fast-call layout the keyword values follow the positionals in `args`, in kwnames
    // order.
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) raise_type_error(call_name(fn) + " keywords must be strings");
    int index = -1;
    for (int p = 0; p < fn.count; ++p) {
      if (PyUnicode_CompareWithASCIIString(key, fn.params[p].name) == 0) {
        index = p;
        break;
      }
    }
    if (index < 0) {
      // %U takes any str, even one that has no UTF-8 form.
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", call_name(fn).c_str(), key);
      throw_python_error();
    }
    // Catches a keyword given twice, or one naming a parameter already filled by position.
    if (out[index] != nullptr) {
      raise_type_error(call_name(fn) + " got multiple values for argument '" + fn.params[index].name + "'");
    }
    out[index] = value;
  }
  std::vector<const char*> missing;
  // Required parameters come first, so only the first `required` slots need checking.
  for (int p = 0; p < fn.required; ++p) {
    if (out[p] == nullptr) missing.push_back(fn.params[p].name);
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // For one name: 'a'. For two: 'a' and 'b'. For three: 'a', 'b', and 'c'.
      if (i > 0) {
        if (missing.size() == 2)
          names += " and ";
        else if (i + 1 == missing.size())
          names += ", and ";
        else
          names += ", ";
      }
      names += std::string("'") + missing[i] + "'";
    }
    raise_type_error(call_name(fn) + " missing " + std::to_string(missing.size()) + " required positional " +
                     (missing.size() == 1 ? "argument" : "arguments") + ": " + names);
  }
}

std::string py_extract_string(PyObject* obj, const char* param) {
  try {
    return extract_string_raw(obj);
  } catch (const PythonError& error) {
    // The exception carried by PythonError is made pending again so that fail_with_note can
    // annotate it.
    error.restore();
    fail_with_note(param);
  }
}

namespace {

// The str's code points as UTF-8, surrogates included, into the empty
// `out`; see py_extract_secret. Its room is reserved once, so no reallocation
// leaves a partial copy behind, and it is written in the caller's own
// string, so no short text is left behind by a move either.
void secret_utf8_into(PyObject* str, std::string& out) {
#if PY_VERSION_HEX < 0x030C0000
  // Before 3.12 a legacy str must be made ready before the KIND/DATA macros can be used.
  if (PyUnicode_READY(str) != 0) throw_python_error();
#endif
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const void* data = PyUnicode_DATA(str);
  const int kind = PyUnicode_KIND(str);
  std::size_t size = 0;
  // The first pass sums the exact byte count. For example, "aé" needs 1 + 2 = 3 bytes, so the
  // reserve below is exact.
  for (Py_ssize_t i = 0; i < length; ++i) size += text::utf8_length(PyUnicode_READ(kind, data, i));
  out.reserve(size);
  for (Py_ssize_t i = 0; i < length; ++i) text::push_utf8(out, PyUnicode_READ(kind, data, i));
}

void check_secret_type(PyObject* obj, const char* param) {
  // The type check comes before any read, so the only possible error names the type alone.
  if (PyUnicode_Check(obj)) return;
  set_downcast_error(obj, "str");
  fail_with_note(param);
}

}  // namespace

std::string py_extract_secret(PyObject* obj, const char* param) {
  check_secret_type(obj, param);
  std::string out;
  secret_utf8_into(obj, out);
  return out;
}

std::optional<std::string> optional_secret(PyObject* obj, const char* param) {
  std::optional<std::string> out;
  if (obj == nullptr || obj == Py_None) return out;
  check_secret_type(obj, param);
  // emplace builds the string inside the optional, so the bytes are written only there.
  secret_utf8_into(obj, out.emplace());
  return out;
}

std::uint64_t py_extract_u64(PyObject* obj, const char* param) {
  // PyNumber_Index accepts int and objects with `__index__`, and rejects a float with TypeError.
  Ref index(PyNumber_Index(obj));
  if (!index) fail_with_note(param);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 doubles as the error value, so PyErr_Occurred tells them apart. A negative input raises
  // OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_with_note(param);
  return static_cast<std::uint64_t>(v);
}

bool py_extract_bool(PyObject* obj, const char* param) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // numpy's boolean scalar (numpy.bool_, numpy.bool in numpy 2), recognised
  // by module and name so that numpy is never imported here.
  PyTypeObject* type = Py_TYPE(obj);
  bool is_numpy_bool = false;
  {
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    Ref name(PyType_GetName(type));
    if (module && name && PyUnicode_Check(module.get()) &&
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
        (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0)) {
      is_numpy_bool = true;
    }
    // A missing `__module__` or name just means "not numpy's bool", so the lookup error is
    // discarded.
    PyErr_Clear();
  }
  if (!is_numpy_bool) {
    set_downcast_error(obj, "bool");
    fail_with_note(param);
  }
  if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
    std::string text = "object of type '" + py_type_name(obj) + "' does not define a '__bool__' conversion";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    fail_with_note(param);
  }
  // nb_bool returns -1 on error, 0 for false and 1 for true.
  int truth = type->tp_as_number->nb_bool(obj);
  if (truth < 0) fail_with_note(param);
  return truth != 0;
}

std::optional<std::string> optional_path(PyObject* obj, const char* param) {
  std::optional<std::string> path = optional_string(obj, param);
  // For example, "a\0b" would be cut to "a" by the operating system, so it is refused.
  if (path && path->find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    fail_with_note(param);
  }
  return path;
}

double py_extract_f64(PyObject* obj, const char* param) {
  // PyFloat_AsDouble also accepts int and objects with `__float__`. A genuine -1.0 is told apart
  // from failure by PyErr_Occurred.
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) fail_with_note(param);
  return v;
}

RecordBatchReaderPtr arrow_stream_import_from_python(PyObject* obj) {
  StreamBox stream = new_stream();
  if (!import_from_capsule_protocol(obj, stream.get())) import_from_pyarrow_reader(obj, stream.get());
  // The import takes the stream over (on failure too) and reads its schema.
  auto imported = arrow::ImportRecordBatchReader(stream.get());
  if (!imported.ok()) {
    // Running out of memory becomes MemoryError rather than the module's Arrow error.
    if (imported.status().IsOutOfMemory()) {
      PyErr_NoMemory();
      throw_python_error();
    }
    // The module's Arrow error, like a stream that was already consumed.
    set_engine_error(EngineError::arrow(imported.status().ToString()));
    throw_python_error();
  }
  // ValueUnsafe is sound here because ok() was checked above.
  return std::move(imported).ValueUnsafe();
}

RecordBatchReaderPtr py_extract_stream(PyObject* obj, const char* param) {
  try {
    return arrow_stream_import_from_python(obj);
  } catch (const PythonError& error) {
    error.restore();
    fail_with_note(param);
  }
}

namespace {

// The three list conversions: refuse a str and anything that is not a
// sequence, then convert every element in order. A conversion that fails
// raises with the note of `param`; elements converted before are released
// by unwinding.
template <class T, class Convert>
std::vector<T> convert_sequence(PyObject* obj, const char* param, Convert&& convert) {
  std::vector<T> out;
  try {
    // A str is itself a sequence, so it must be refused before the sequence check.
    if (PyUnicode_Check(obj)) raise_type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) raise_downcast_error(obj, "Sequence");
    Py_ssize_t hint = PySequence_Size(obj);
    // The size is only a reserve hint, so failing to get it is not an error.
    if (hint < 0) PyErr_Clear();
    Ref iter = checked(PyObject_GetIter(obj));
    while (Ref item{PyIter_Next(iter.get())}) {
      // The length is only a hint: a sequence may overstate it.
      if (out.empty() && hint > 0) out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1024)));
      out.push_back(convert(item.get()));
    }
    // PyIter_Next returns null both at the end and on error; only a pending exception tells them
    // apart.
    if (PyErr_Occurred()) throw_python_error();
  } catch (const PythonError& error) {
    error.restore();
    fail_with_note(param);
  }
  return out;
}

}  // namespace

std::vector<RecordBatchReaderPtr> extract_sources_arg(PyObject* obj) {
  return convert_sequence<RecordBatchReaderPtr>(obj, "sources", arrow_stream_import_from_python);
}

std::vector<std::string> extract_str_list_arg(PyObject* obj, const char* param) {
  return convert_sequence<std::string>(obj, param, extract_string_raw);
}

ReferenceList extract_references_arg(PyObject* obj) {
  // Omitted gives empty. None reaches convert_sequence and fails the sequence check.
  if (obj == nullptr) return {};
  return convert_sequence<NamedReader>(obj, "references", [](PyObject* item) {
    if (!PyTuple_Check(item)) raise_downcast_error(item, "tuple");
    const Py_ssize_t len = PyTuple_GET_SIZE(item);
    if (len != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length %d, but got tuple of length %zd", 2, len);
      throw_python_error();
    }
    NamedReader pair;
    // The name is converted before the stream, so a bad name raises before the stream is imported.
    pair.name = extract_string_raw(PyTuple_GET_ITEM(item, 0));
    pair.reader = arrow_stream_import_from_python(PyTuple_GET_ITEM(item, 1));
    return pair;
  });
}

}  // namespace cw::py
