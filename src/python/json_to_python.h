// JSON values to Python objects: null/bool/string directly, numbers as int
// when their text is a 64-bit integer (signed, else unsigned) and as float
// otherwise, arrays as lists, objects as dicts in member order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "json/value.h"

namespace cw::py {

// Consumes the value. Returns a new reference, or NULL with an exception
// set: a number beyond the float range raises ContractError
// ("serialized result contains an unsupported JSON number"); a failure of
// the interpreter leaves its own exception. Needs the GIL.
PyObject* json_value_to_python(json::Value value);

// The tail of report conversion, for a report already written as a JSON
// value: the value must be an object (anything else is an internal fault),
// gets the member "contract_source_digest" (replacing one of that name) and
// is converted. Needs the GIL.
PyObject* report_value_to_python(json::Value report, std::string contract_source_digest);

}  // namespace cw::py
