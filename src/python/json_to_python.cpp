/*
 * Converts a parsed JSON value into new Python objects by recursive descent, moving arrays and
 * objects out of the value as it goes. Numbers arrive as text: an all-digit text becomes a Python
 * int when it fits int64 or uint64, and anything else becomes a float. Arrays and objects are
 * wrapped in Py_EnterRecursiveCall, so deep nesting raises RecursionError instead of exhausting
 * the C stack. A failing element drops the partly built container.
 */
#include "python/json_to_python.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/error.h"
#include "python/exceptions.h"

namespace cw::py {
namespace {

// Needs at least one character, so a lone "-" (empty once the sign is stripped) goes to the float
// path.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

PyObject* unsupported_number() {
  set_engine_error(EngineError::invalid_contract("serialized result contains an unsupported JSON number"));
  return nullptr;
}

PyObject* number_to_python(const std::string& text) {
  std::string_view s(text);
  const char* first = s.data();
  const char* last = s.data() + s.size();
  bool negative = !s.empty() && s[0] == '-';
  // Examples: "-5" reads as int64. "18446744073709551615" overflows int64 and reads as uint64.
  // "-9223372036854775809" overflows int64 and, being negative, skips uint64 and becomes a float.
  // "1.5" and "1e3" are not all digits.
  if (all_digits(negative ? s.substr(1) : s)) {
    std::int64_t i = 0;
    auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc() && r.ptr == last) return PyLong_FromLongLong(i);
    if (!negative) {
      std::uint64_t u = 0;
      auto ru = std::from_chars(first, last, u);
      if (ru.ec == std::errc() && ru.ptr == last) return PyLong_FromUnsignedLongLong(u);
    }
  }
  // Nearest double; an overflow reads as infinity, which Python cannot be
  // given.
  const std::optional<double> d = api::number_as_double(s);
  // For example, "1e400" overflows to infinity and raises the contract error.
  if (!d || !std::isfinite(*d)) return unsupported_number();
  return PyFloat_FromDouble(*d);
}

PyObject* convert(json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null: Py_RETURN_NONE;
    case json::Value::Kind::Bool: return PyBool_FromLong(value.as_bool() ? 1 : 0);
    case json::Value::Kind::Number: return number_to_python(value.number_text());
    case json::Value::Kind::String: return text_to_python(value.as_string());
    case json::Value::Kind::Array: {
      if (Py_EnterRecursiveCall(" while converting a JSON value")) return nullptr;
      // The items are moved out, so the input loses them; json_value_to_python takes its argument
      // by value for this.
      json::Array items = std::move(value.items());
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      if (list != nullptr) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          PyObject* item = convert(items[i]);
          if (item == nullptr) {
            Py_CLEAR(list);
            break;
          }
          PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
      }
      Py_LeaveRecursiveCall();
      return list;
    }
    case json::Value::Kind::Object: {
      if (Py_EnterRecursiveCall(" while converting a JSON value")) return nullptr;
      json::Object members = std::move(value.members());
      PyObject* dict = PyDict_New();
      if (dict != nullptr) {
        for (json::Member& member : members) {
          PyObject* item = convert(member.value);
          if (item == nullptr) {
            Py_CLEAR(dict);
            break;
          }
          PyObject* key = text_to_python(member.name);
          // PyDict_SetItem takes its own references, so key and item are released afterwards. A
          // repeated member name replaces the earlier value in the dict.
          int rc = key ? PyDict_SetItem(dict, key, item) : -1;
          Py_XDECREF(key);
          Py_DECREF(item);
          if (rc != 0) {
            Py_CLEAR(dict);
            break;
          }
        }
      }
      Py_LeaveRecursiveCall();
      return dict;
    }
  }
  // Reached only for a kind outside the enumerators the switch covers.
  PyErr_SetString(PyExc_SystemError, "unknown JSON value kind");
  return nullptr;
}

}  // namespace

PyObject* json_value_to_python(json::Value value) { return convert(value); }

}  // namespace cw::py
