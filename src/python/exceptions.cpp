#include "python/exceptions.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace cw::py {
namespace {

struct CellSpec {
  const char* qualified_name;
  const char* doc;
};

constexpr int kCellCount = 9;

// The qualified name decides __module__ ("corbelwick") and __name__.
constexpr CellSpec kCells[kCellCount] = {
    {"corbelwick.CorbelWickException", nullptr},
    {"corbelwick.ContractError", nullptr},
    {"corbelwick.SchemaError", nullptr},
    {"corbelwick.ResourceLimitError", nullptr},
    {"corbelwick.CorbelWickCorruptDataError", nullptr},
    {"corbelwick.CorbelWickIoError", nullptr},
    {"corbelwick.CorbelWickArrowError", nullptr},
    {"corbelwick.ReceiptError", nullptr},
    {"_corbelwick.PanicException",
     "An internal fault of _corbelwick (a broken invariant). Derives from\n"
     "BaseException so that handlers for ordinary errors do not catch it."},
};

struct Cell {
  std::once_flag once;
  std::atomic<PyObject*> cls{nullptr};
};

// Never destroyed: each complete cell keeps one strong reference to its
// class for the rest of the process.
Cell* cells() {
  static Cell* all = new Cell[kCellCount];
  return all;
}

PyObject* create_exception_class(int index) {
  PyObject* base;
  if (index == static_cast<int>(ExceptionCell::Base)) {
    base = PyExc_ValueError;
  } else if (index == static_cast<int>(ExceptionCell::Panic)) {
    base = PyExc_BaseException;
  } else {
    base = get_exception_class(ExceptionCell::Base);
  }
  PyObject* cls = PyErr_NewExceptionWithDoc(kCells[index].qualified_name, kCells[index].doc, base, nullptr);
  if (cls == nullptr) fault_with_python_error("Failed to initialize new exception type.");
  return cls;
}

}  // namespace

PyObject* get_exception_class(ExceptionCell which) {
  const int index = static_cast<int>(which);
  Cell& cell = cells()[index];
  if (PyObject* cls = cell.cls.load(std::memory_order_acquire)) return cls;
  // Slow path: wait for the once without holding the GIL, so that a thread
  // holding the GIL can never block the thread that runs the initialiser.
  // The initialiser takes the GIL back before touching Python.
  PyThreadState* saved = PyEval_SaveThread();
  bool restored = false;
  try {
    std::call_once(cell.once, [&] {
      PyEval_RestoreThread(saved);
      restored = true;
      cell.cls.store(create_exception_class(index), std::memory_order_release);
    });
  } catch (const std::exception&) {
    // The C++ failures only (this may run while another exception is being
    // handled): the forced unwind that ends the thread in the initialiser's
    // PyEval_RestoreThread passes, and the GIL is not to be taken again.
    if (!restored) PyEval_RestoreThread(saved);
    throw;
  }
  if (!restored) PyEval_RestoreThread(saved);
  return cell.cls.load(std::memory_order_acquire);
}

void adopt_exception_classes(PyObject* module) {
  auto adopt = [&](const char* name, ExceptionCell which) {
    PyObject* cls = PyObject_GetAttrString(module, name);
    if (cls == nullptr) fault_with_python_error("module has no exception class to adopt");
    bool taken = false;
    Cell& cell = cells()[static_cast<int>(which)];
    std::call_once(cell.once, [&] {
      cell.cls.store(cls, std::memory_order_release);
      taken = true;
    });
    if (!taken) Py_DECREF(cls);
  };
  for (const ClassExport& e : kClassExports) adopt(e.name, e.cell);
  adopt(kPanicName, ExceptionCell::Panic);
}

ExceptionCell exception_cell_for(ErrorCode code) {
  switch (code) {
    case ErrorCode::Arrow: return ExceptionCell::Arrow;
    case ErrorCode::Io: return ExceptionCell::Io;
    case ErrorCode::ContractInvalidJson:
    case ErrorCode::ContractUnknownField:
    case ErrorCode::ContractInvalidBound:
    case ErrorCode::ContractInvalidType:
    case ErrorCode::ContractDraft:
    case ErrorCode::ContractTypeMismatch:
    case ErrorCode::ReferenceUnbound: return ExceptionCell::Contract;
    case ErrorCode::SchemaMismatch:
    case ErrorCode::MissingColumn:
    case ErrorCode::UnsupportedType: return ExceptionCell::Schema;
    case ErrorCode::ResourceLimit: return ExceptionCell::ResourceLimit;
    case ErrorCode::CorruptPartition: return ExceptionCell::CorruptData;
    case ErrorCode::ReceiptInvalid:
    case ErrorCode::ReceiptInvalidSignature:
    case ErrorCode::ReceiptUntrustedSigner: return ExceptionCell::Receipt;
    case ErrorCode::ContractInvalidRatio:
    case ErrorCode::ContractDuplicateRule:
    case ErrorCode::DuplicateKey:
    case ErrorCode::NoKeyColumns:
    case ErrorCode::FingerprintVersion:
    case ErrorCode::Cancelled: return ExceptionCell::Base;
  }
  return ExceptionCell::Base;
}

PyObject* lossy_str(std::string_view bytes) {
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

void fault_with_python_error(const char* message) {
  std::string text = message;
  PendingException pending = PendingException::fetch();
  if (pending) {
    pending.normalize();
    PyObject* shown = pending.value() ? PyObject_Repr(pending.value()) : nullptr;
    if (shown != nullptr) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(shown, &n)) text += ": " + std::string(s, n);
      Py_DECREF(shown);
    }
    PyErr_Clear();
  }
  throw InternalFault(text);
}

namespace {

// Sets the attribute from a new reference (consumed). A failure is an
// internal fault whose text starts with `what`.
void set_attr(PyObject* exc, const char* name, PyObject* value, const char* what) {
  if (value == nullptr || PyObject_SetAttrString(exc, name, value) != 0) {
    Py_XDECREF(value);
    Py_DECREF(exc);
    fault_with_python_error(what);
  }
  Py_DECREF(value);
}

}  // namespace

PyObject* error_to_python_exception(EngineError error) {
  const ErrorCode code = error.code();
  PyObject* cls = get_exception_class(exception_cell_for(code));
  PyObject* message = lossy_str(error.display());
  if (message == nullptr) fault_with_python_error("could not build an exception message");
  PyObject* exc = PyObject_CallOneArg(cls, message);
  Py_DECREF(message);
  if (exc == nullptr) fault_with_python_error("could not instantiate a CorbelWick exception");

  set_attr(exc, "code", PyUnicode_FromString(error_code_string(code)),
           "CorbelWick exceptions accept structured attributes");
  if (error.kind() == ErrorKind::Contract && error.path().has_value()) {
    set_attr(exc, "path", lossy_str(*error.path()), "CorbelWick exceptions accept a contract path");
  }
  if (error.kind() == ErrorKind::ResourceLimit) {
    const std::uint64_t used = error.used(), limit = error.limit();
    set_attr(exc, "resource", lossy_str(error.resource()), "CorbelWick exceptions accept a resource name");
    set_attr(exc, "requested_bytes", PyLong_FromUnsignedLongLong(error.requested()),
             "CorbelWick exceptions accept requested bytes");
    set_attr(exc, "used_bytes", PyLong_FromUnsignedLongLong(used), "CorbelWick exceptions accept used bytes");
    set_attr(exc, "limit_bytes", PyLong_FromUnsignedLongLong(limit), "CorbelWick exceptions accept limit bytes");
    set_attr(exc, "remaining_bytes", PyLong_FromUnsignedLongLong(limit >= used ? limit - used : 0),
             "CorbelWick exceptions accept remaining bytes");
  }
  return exc;
}

void set_engine_error(EngineError error) {
  PyObject* exc = error_to_python_exception(std::move(error));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

void set_panic(std::string_view text) {
  try {
    // A Python error that was pending when the fault happened becomes the
    // cause of the panic exception, so nothing about it is lost.
    PendingException pending = PendingException::fetch();
    pending.normalize();
    PyObject* cls = get_exception_class(ExceptionCell::Panic);
    PyObject* message = lossy_str(text.empty() ? std::string_view("internal fault in _corbelwick") : text);
    PyObject* exc = message ? PyObject_CallOneArg(cls, message) : nullptr;
    Py_XDECREF(message);
    if (exc == nullptr) {
      // Could not even build the panic exception (memory): keep whatever
      // the interpreter has set, or the original error.
      if (!PyErr_Occurred()) pending.restore();
      return;
    }
    if (pending.value() != nullptr) PyException_SetCause(exc, Py_NewRef(pending.value()));  // steals a reference
    PyErr_SetObject(cls, exc);
    Py_DECREF(exc);
  } catch (const std::exception&) {
    // The C++ failures only: this runs while another exception is being
    // handled, so the forced unwind that ends the thread must match no
    // handler here.
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

PendingException PendingException::fetch() noexcept {
  PendingException out;
  PyErr_Fetch(&out.type_, &out.value_, &out.traceback_);
  return out;
}

PendingException& PendingException::operator=(PendingException&& o) noexcept {
  if (this != &o) {
    clear();
    type_ = o.type_;
    value_ = o.value_;
    traceback_ = o.traceback_;
    o.type_ = o.value_ = o.traceback_ = nullptr;
  }
  return *this;
}

void PendingException::normalize() {
  if (type_ == nullptr) return;
  PyErr_NormalizeException(&type_, &value_, &traceback_);
  if (traceback_ != nullptr && value_ != nullptr) PyException_SetTraceback(value_, traceback_);
}

void PendingException::restore() noexcept {
  if (type_ == nullptr) return;
  PyErr_Restore(type_, value_, traceback_);  // steals all three
  type_ = value_ = traceback_ = nullptr;
}

void PendingException::clear() noexcept {
  Py_CLEAR(type_);
  Py_CLEAR(value_);
  Py_CLEAR(traceback_);
}

void set_python_error_from_current_exception() {
  try {
    try {
      throw;
    } catch (const PythonError& error) {
      error.restore();
      if (!PyErr_Occurred()) set_panic("a Python error was signalled but none is set");
    } catch (EngineError& error) {
      try {
        set_engine_error(std::move(error));
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
      } catch (const std::exception& fault) {
        set_panic(fault.what());
      }
    } catch (const std::bad_alloc&) {
      // Memory ran out, in our code or in Arrow's: the caller may free
      // some and retry, so it is the interpreter's MemoryError, not a
      // fault of the module.
      PyErr_NoMemory();
    } catch (const std::exception& fault) {
      set_panic(fault.what());
    } catch (...) {
      set_panic("unknown C++ exception reached the module boundary");
    }
  } catch (const std::exception&) {
    // What the handlers above may throw; the forced unwind that ends the
    // thread (while the caller's exception is being handled) matches no
    // handler here and passes.
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace cw::py
