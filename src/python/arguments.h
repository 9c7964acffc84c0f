// Argument matching and conversion of the module's functions. Every
// conversion either returns the converted value or sets a Python exception
// (with the note "while processing '<parameter>'") and throws PythonError;
// values converted earlier in the same call are owned by C++ objects and
// are released by unwinding.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/arrow_util.h"
#include "lib/bound_datasets.h"

namespace cw::py {

// How one parameter is converted.
enum class Conversion : std::uint8_t {
  Stream,      // an Arrow stream
  Str,         // str
  StrList,     // sequence of str (a str itself refused)
  Sources,     // sequence of streams
  References,  // sequence of (str, stream) pairs; omitted is empty
  U64,         // unsigned 64-bit integer
  OptU64,      // unsigned 64-bit integer or None
  OptStr,      // str or None
  Secret,      // str holding a key (see py_extract_secret)
  OptSecret,   // the same, or None
  Bool,        // bool (numpy's bool too)
  F64,         // float
};

// One parameter: its name, its conversion and, for an optional one, its
// default as the signature shows it and as the conversion uses it.
struct Param {
  const char* name;
  Conversion conversion;
  const char* shown = nullptr;  // nullptr: required
  std::uint64_t u64 = 0;
  double f64 = 0.0;
  bool flag = false;
  const char* text = nullptr;

  constexpr bool required() const { return shown == nullptr; }
};

// The parameter description of one function: every parameter may be given
// by position or by keyword; the required ones come first.
struct FunctionDesc {
  const char* name;
  const Param* params;
  int count;
  int required;
};

// Matches a fast-call argument vector against the description. Fills
// out[0..count) with borrowed references, nullptr for an omitted parameter.
// Raises TypeError (and throws PythonError) when the call does not match.
void py_extract_arguments(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** out);

// The qualified name of the object's type, or "<failed to extract type
// name>" (with the lookup's error cleared).
std::string py_type_name(PyObject* obj);

// Attaches "while processing '<param>'" to the pending exception through its
// add_note method; when that fails the exception stays as it was.
void py_error_with_note(const char* param);

// Elementary conversions of one present argument.
std::string py_extract_string(PyObject* obj, const char* param);
std::uint64_t py_extract_u64(PyObject* obj, const char* param);
bool py_extract_bool(PyObject* obj, const char* param);
double py_extract_f64(PyObject* obj, const char* param);
RecordBatchReaderPtr py_extract_stream(PyObject* obj, const char* param);

// The text of a secret (a private key, a fingerprint key). Only its type
// can make it fail, with the TypeError that names the type alone: no
// exception is ever made from its content, since the interpreter's encode
// error would carry the whole text in its message, args and `object`. A
// code point UTF-8 cannot carry (a lone surrogate) is written in its
// three-byte form, as the "surrogatepass" handler writes it; no key text
// rule accepts those bytes, so the engine refuses the text as it refuses
// any other malformed key. The bytes are read from the str itself: no
// UTF-8 form is cached in it and no temporary object holds them. The
// caller wipes the returned text.
std::string py_extract_secret(PyObject* obj, const char* param);

// A parameter whose default is None: omitted and None are both absent.
inline std::optional<std::uint64_t> optional_u64(PyObject* obj, const char* param) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return py_extract_u64(obj, param);
}
inline std::optional<std::string> optional_string(PyObject* obj, const char* param) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return py_extract_string(obj, param);
}
std::optional<std::string> optional_secret(PyObject* obj, const char* param);
// The same for a file path: a text holding a NUL byte, which the operating
// system would cut short there, is refused with ValueError "embedded null
// byte" as Python's own file functions refuse it.
std::optional<std::string> optional_path(PyObject* obj, const char* param);

// The Arrow stream import, without a note: `__arrow_c_stream__` first, then
// a pyarrow RecordBatchReader through `_export_to_c`. A stream that was
// already consumed (its release callback is null) is refused with a
// CorbelWickArrowError. The returned reader owns the stream, schema read.
RecordBatchReaderPtr arrow_stream_import_from_python(PyObject* obj);

// The list conversions ("sources", "references", and keys/column_names).
std::vector<RecordBatchReaderPtr> extract_sources_arg(PyObject* obj);
std::vector<std::string> extract_str_list_arg(PyObject* obj, const char* param);
// nullptr (omitted) gives the empty list; None is refused like any other
// object that is not a sequence.
ReferenceList extract_references_arg(PyObject* obj);

}  // namespace cw::py
