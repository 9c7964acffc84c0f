// JSON values to Python objects: null/bool/string directly, numbers as int
// when their text is a 64-bit integer (signed, else unsigned) and as float
// otherwise, arrays as lists, objects as dicts in member order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "api/values.h"

namespace cw::py {

// A Python str from UTF-8 text (JSON strings and names, results such as
// fingerprints and review pages). Invalid UTF-8 raises UnicodeDecodeError
// rather than being altered. Returns a new reference, or NULL.
inline PyObject* text_to_python(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// Consumes the value. Returns a new reference, or NULL with an exception
// set: a number beyond the float range raises ContractError
// ("serialized result contains an unsupported JSON number"); a failure of
// the interpreter leaves its own exception. Needs the GIL.
PyObject* json_value_to_python(json::Value value);

}  // namespace cw::py
