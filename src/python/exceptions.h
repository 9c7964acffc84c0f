// The module's exception classes, the panic exception, and the mapping of
// engine errors onto them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace cw::py {

// A Python exception held aside: fetched from the interpreter, owned here,
// and set again by restore(). Dropping it unrestored discards it. Needs the
// GIL in every member, the destructor included.
class PendingException {
 public:
  PendingException() = default;
  // Takes the exception that is set, if any (the interpreter then has none).
  static PendingException fetch() noexcept;
  PendingException(PendingException&& o) noexcept { *this = std::move(o); }
  PendingException& operator=(PendingException&& o) noexcept;
  PendingException(const PendingException&) = delete;
  PendingException& operator=(const PendingException&) = delete;
  // Leaves the exception as it is when the interpreter is no longer
  // initialized (a daemon thread unwinding at finalization, without the GIL).
  ~PendingException() {
    if (Py_IsInitialized()) clear();
  }

  // Makes the held exception an instance (the interpreter may keep a bare
  // type and argument until asked) with its traceback attached, so that it
  // can be amended or chained. Not noexcept: the class's constructor may be
  // Python code, during which the GIL may change hands (see guarded()).
  void normalize();
  // The held exception's instance after normalize() (borrowed), or nullptr.
  PyObject* value() const { return value_; }

  // Sets it again as the current exception (replacing none: the caller
  // makes sure nothing is set); afterwards this holds nothing.
  void restore() noexcept;
  explicit operator bool() const { return type_ != nullptr; }

 private:
  void clear() noexcept;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Thrown (as a C++ exception) when a Python exception was raised and the
// call must unwind to the function entry, which then returns NULL.
// The exception travels inside it, not in the interpreter: whatever is
// dropped on the way (an imported stream whose release callback runs
// Python code, a reference whose finaliser does) runs with no exception
// set. A handler that inspects or amends the exception restores it first.
// Deliberately not a std::exception, so no generic handler swallows it.
struct PythonError {
  std::shared_ptr<PendingException> pending;
  // Sets the carried exception again (once; later calls do nothing).
  void restore() const noexcept {
    if (pending) pending->restore();
  }
};

// Takes the exception that is set and throws it as a PythonError.
[[noreturn]] inline void throw_python_error() {
  throw PythonError{std::make_shared<PendingException>(PendingException::fetch())};
}

// The process-wide class cells. The order is the order in which module_exec
// adds them.
enum class ExceptionCell : int {
  Base = 0,       // CorbelWickException, exposed as CorbelWickError
  Contract,       // ContractError
  Schema,         // SchemaError
  ResourceLimit,  // ResourceLimitError
  CorruptData,    // CorbelWickCorruptDataError (also CorruptDataError)
  Io,             // CorbelWickIoError
  Arrow,          // CorbelWickArrowError
  Receipt,        // ReceiptError
  // Internal faults (broken invariants, C++ exceptions other than
  // EngineError) are raised as _corbelwick.PanicException. It derives from
  // BaseException so that `except Exception` handlers do not swallow a bug.
  // The module exposes it as an attribute but not in __all__.
  Panic,
};

// The exported names of the classes, in the order module_exec adds them;
// one class may be exported under two names.
struct ClassExport {
  const char* name;
  ExceptionCell cell;
};
inline constexpr ClassExport kClassExports[] = {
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
// Set as an attribute of the module, but not in __all__.
inline constexpr const char* kPanicName = "PanicException";

// A borrowed reference to the class of a cell, creating it on first use.
// Needs the GIL. Throws InternalFault when the class cannot be created.
PyObject* get_exception_class(ExceptionCell cell);

// Makes the cells of this copy of the binding layer hold the classes of an
// already initialised module (the test extension raises the very classes of
// _corbelwick). Must run before any cell is used.
void adopt_exception_classes(PyObject* module);

// The class that an error code raises.
ExceptionCell exception_cell_for(ErrorCode code);

// Builds the exception instance for an engine error: its class by code,
// the display text as message, and the attributes `code`, `path` (only when
// the error carries one) and, for resource limits, `resource`,
// `requested_bytes`, `used_bytes`, `limit_bytes` and `remaining_bytes`.
// Returns a new reference. Needs the GIL. Throws InternalFault when an
// attribute cannot be set.
PyObject* error_to_python_exception(EngineError error);

// Sets the engine error as the current Python exception.
void set_engine_error(EngineError error);

// Turns the exception in flight (inside a catch block; a C++ exception)
// into the current Python exception: EngineError by its class, PythonError
// left as it is, std::bad_alloc as MemoryError, anything else as the panic
// exception. Throws nothing but the forced unwind that ends a daemon thread
// at finalization (see guarded() in python/functions.h).
void set_python_error_from_current_exception();

// Raises the panic exception with `text`. Throws nothing but that forced
// unwind; any other failure here ends the process.
void set_panic(std::string_view text);

// Text from bytes that may not be valid UTF-8: invalid sequences become
// U+FFFD. Returns a new reference, or NULL with an exception set (memory).
PyObject* lossy_str(std::string_view bytes);

// An internal fault whose text is `message` followed by the pending Python
// exception, which is cleared.
[[noreturn]] void fault_with_python_error(const char* message);

}  // namespace cw::py
