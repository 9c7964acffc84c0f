// _corbelwick_testing: a separate extension, built only with the test
// option, for the module's own test suite. Its one function reaches the
// error mapping, the JSON conversion, the stream import and reference
// binding directly. It is never part of what `pip install .` produces, as
// CPython keeps _testcapi apart from the modules it ships.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <arrow/type.h>

#include "api/check.h"
#include "lib/blake3_many.h"
#include "lib/bound_datasets.h"
#include "lib/simd.h"
#include "lib/worker_pool.h"
#include "python/arguments.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/ref.h"

namespace cw::py {
namespace {

std::string bytes_or_str(PyObject* obj) {
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  return py_extract_string(obj, "arg");
}

PyObject* item(PyObject* tuple, Py_ssize_t i) {
  if (!PyTuple_Check(tuple) || i >= PyTuple_GET_SIZE(tuple)) {
    PyErr_SetString(PyExc_ValueError, "missing payload item");
    throw_python_error();
  }
  return PyTuple_GET_ITEM(tuple, i);
}

const char* static_resource(const std::string& name) {
  for (const char* n : resource_names::kAll) {
    if (name == n) return n;
  }
  PyErr_SetString(PyExc_ValueError, "unknown resource name");
  throw_python_error();
}

EngineError make_error(PyObject* spec) {
  const std::string kind = py_extract_string(item(spec, 0), "kind");
  auto text = [&](Py_ssize_t i) { return bytes_or_str(item(spec, i)); };
  auto u64 = [&](Py_ssize_t i) { return py_extract_u64(item(spec, i), "arg"); };
  if (kind == "contract") {
    std::optional<std::string> path;
    if (PyTuple_GET_SIZE(spec) > 3 && item(spec, 3) != Py_None) path = text(3);
    return EngineError::contract(static_cast<ErrorCode>(u64(1)), text(2), std::move(path));
  }
  if (kind == "arrow") return EngineError::arrow(text(1));
  if (kind == "io") return EngineError::io(text(1));
  if (kind == "io_errno") return EngineError::io_errno(static_cast<int>(u64(1)));
  if (kind == "regex") return EngineError::regex(text(1));
  if (kind == "json") return EngineError::json(text(1), u64(2), u64(3));
  if (kind == "utf8") {
    std::optional<std::uint64_t> len;
    if (item(spec, 2) != Py_None) len = u64(2);
    return EngineError::utf8(u64(1), len);
  }
  if (kind == "invalid_contract") return EngineError::invalid_contract(text(1));
  if (kind == "review") return EngineError::review(text(1));
  if (kind == "missing_column") return EngineError::missing_column(text(1));
  if (kind == "unsupported_type") return EngineError::unsupported_type(text(1));
  if (kind == "schema_mismatch") return EngineError::schema_mismatch(text(1));
  if (kind == "duplicate_key") return EngineError::duplicate_key(text(1));
  if (kind == "no_key_columns") return EngineError::no_key_columns();
  if (kind == "corrupt_data") return EngineError::corrupt_data(text(1));
  if (kind == "invalid_receipt") return EngineError::invalid_receipt(text(1));
  if (kind == "resource_limit") {
    return EngineError::resource_limit(static_resource(text(1)), u64(2), u64(3), u64(4));
  }
  if (kind == "cancelled") return EngineError::cancelled();
  PyErr_SetString(PyExc_ValueError, "unknown error kind");
  throw_python_error();
}

// Python structure to a JSON value; bytes stand for a number's text.
json::Value to_value(PyObject* obj) {
  if (obj == Py_None) return json::Value::null();
  if (PyBool_Check(obj)) return json::Value::boolean(obj == Py_True);
  if (PyBytes_Check(obj)) return json::Value::number(bytes_or_str(obj));
  if (PyLong_Check(obj)) {
    Ref text = checked(PyObject_Str(obj));
    return json::Value::number(py_extract_string(text.get(), "arg"));
  }
  if (PyUnicode_Check(obj)) return json::Value::string(py_extract_string(obj, "arg"));
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    json::Value out = json::Value::array();
    Ref seq = checked(PySequence_Fast(obj, "sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      out.push(to_value(PySequence_Fast_GET_ITEM(seq.get(), i)));
    }
    return out;
  }
  if (PyDict_Check(obj)) {
    json::Value out = json::Value::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &key, &value)) out.set(bytes_or_str(key), to_value(value));
    return out;
  }
  PyErr_SetString(PyExc_TypeError, "unsupported value for a JSON test value");
  throw_python_error();
}

// The items of a list or tuple.
std::vector<PyObject*> items_of(PyObject* obj) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a list");
    throw_python_error();
  }
  std::vector<PyObject*> out;
  for (Py_ssize_t i = 0; i < PySequence_Size(obj); ++i) {
    out.push_back(PyList_Check(obj) ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i));
  }
  return out;
}

// Hashers given as (key or None, steps). A step is bytes, fed through
// update(), or a list of stretches, each a list of runs (bytes): the
// stretches are hashed last one first, then merged together. Gives the
// digests, as bytes.
PyObject* blake3_stretches(PyObject* arg) {
  std::vector<Blake3> hashers;
  std::vector<std::vector<PyObject*>> steps;
  for (PyObject* entry : items_of(arg)) {
    PyObject* key = item(entry, 0);
    Blake3& h = hashers.emplace_back();
    if (key != Py_None) {
      const std::string k = bytes_or_str(key);
      if (k.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "a key has 32 bytes");
        throw_python_error();
      }
      h = Blake3(reinterpret_cast<const std::uint8_t*>(k.data()));
    }
    steps.push_back(items_of(item(entry, 1)));
  }
  for (std::size_t j = 0; j < hashers.size(); ++j) {
    Blake3& h = hashers[j];
    for (PyObject* step : steps[j]) {
      if (PyBytes_Check(step)) {
        h.update(bytes_or_str(step));
        continue;
      }
      std::vector<std::vector<std::string>> texts;
      for (PyObject* stretch : items_of(step)) {
        auto& t = texts.emplace_back();
        for (PyObject* piece : items_of(stretch)) t.push_back(bytes_or_str(piece));
      }
      std::vector<std::vector<ByteRun>> runs(texts.size());
      std::vector<std::uint64_t> positions(texts.size());
      std::uint64_t at = blake3_position(h);
      for (std::size_t k = 0; k < texts.size(); ++k) {
        positions[k] = at;
        for (const std::string& x : texts[k]) {
          runs[k].push_back(ByteRun{reinterpret_cast<const std::uint8_t*>(x.data()), x.size()});
          at += x.size();
        }
      }
      std::vector<Blake3Stretch> stretches(texts.size());
      without_gil([&] {
        for (std::size_t k = texts.size(); k-- > 0;) {
          blake3_hash_stretch(h, runs[k].data(), runs[k].size(), positions[k], stretches[k]);
        }
        std::vector<Blake3StretchRef> refs;
        for (std::size_t k = 0; k < texts.size(); ++k) {
          refs.push_back(Blake3StretchRef{runs[k].data(), runs[k].size(), &stretches[k]});
        }
        blake3_merge_stretches(h, refs.data(), refs.size());
      });
    }
  }
  Ref list = checked(PyList_New(0));
  for (const Blake3& h : hashers) {
    const Digest32 d = h.finalize();
    Ref b = checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()), 32));
    if (PyList_Append(list.get(), b.get()) != 0) throw_python_error();
  }
  return Py_NewRef(list.get());
}

PyObject* run(const std::string& op, PyObject* arg) {
  if (op == "error") {
    EngineError error = make_error(arg);
    // Thrown without the GIL, as a wrapper's engine work would.
    without_gil([&] { throw error; });
  }
  if (op == "json") return json_value_to_python(to_value(arg));
  if (op == "report") {
    return json_value_to_python(
        api::report_with_source_digest(to_value(item(arg, 0)), py_extract_string(item(arg, 1), "digest")));
  }
  if (op == "panic") internal_fault(py_extract_string(arg, "arg"));
  // A fault met while a Python error is pending: the error becomes the
  // panic's cause, or, through fault_with_python_error, part of its text.
  if (op == "panic_with_pending") {
    PyErr_SetString(PyExc_KeyError, "pending");
    internal_fault(py_extract_string(arg, "arg"));
  }
  if (op == "fault_with_pending") {
    PyErr_SetString(PyExc_KeyError, "pending");
    fault_with_python_error("could not go on");
  }
  if (op == "cpp_exception") without_gil([] { throw std::runtime_error("plain C++ exception"); });
  if (op == "unknown_exception") throw 42;
  // Memory that ran out in the engine, as the allocator reports it and as
  // Arrow does.
  if (op == "bad_alloc") without_gil([] { throw std::bad_alloc(); });
  if (op == "arrow_out_of_memory")
    without_gil([] { arrow_ok(arrow::Status::OutOfMemory("malloc of size 64 failed")); });
  if (op == "read_stream") {
    RecordBatchReaderPtr reader = py_extract_stream(arg, "source");
    auto [schema, rows, batches] = without_gil([&] {
      std::int64_t row_total = 0, batch_total = 0;
      while (true) {
        std::shared_ptr<arrow::RecordBatch> batch;
        arrow_ok(reader->ReadNext(&batch));
        if (!batch) break;
        row_total += batch->num_rows();
        ++batch_total;
      }
      return std::tuple(reader->schema()->ToString(), row_total, batch_total);
    });
    return Py_BuildValue("(s#LL)", schema.data(), static_cast<Py_ssize_t>(schema.size()), static_cast<long long>(rows),
                         static_cast<long long>(batches));
  }
  if (op == "bind") {
    ReferenceList refs = extract_references_arg(arg);
    BoundDatasets bound = without_gil([&] { return bind_reference_datasets(std::move(refs)); });
    Ref list = checked(PyList_New(0));
    for (const std::string& n : bound.names()) {
      Ref s = checked(lossy_str(n));
      if (PyList_Append(list.get(), s.get()) != 0) throw_python_error();
    }
    return Py_NewRef(list.get());
  }
  // The instruction-set level the hot loops were given when the module
  // was loaded (CORBELWICK_SIMD caps it), so that a test run per level can
  // tell that the cap took effect.
  if (op == "simd_level") return PyUnicode_FromString(simd_level_name(simd_level()));
  // The threads of a parallel step, as CORBELWICK_THREADS caps them.
  if (op == "pool_concurrency") return PyLong_FromSize_t(pool_concurrency());
  if (op == "blake3_stretches") return blake3_stretches(arg);
  PyErr_SetString(PyExc_ValueError, "unknown test hook operation");
  return nullptr;
}

PyObject* test_hook(PyObject* /*module*/, PyObject* args) {
  const char* op = nullptr;
  PyObject* arg = Py_None;
  if (!PyArg_ParseTuple(args, "s|O", &op, &arg)) return nullptr;
  std::string name(op);
  return guarded([&] { return run(name, arg); });
}

PyMethodDef kMethods[] = {
    {"hook", reinterpret_cast<PyCFunction>(&test_hook), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Raises the classes of _corbelwick itself, so tests can catch them by the
// names the module exports.
int testing_exec(PyObject* /*module*/) {
  return guarded_exec([] {
    Ref main = checked(PyImport_ImportModule("_corbelwick"));
    adopt_exception_classes(main.get());
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&testing_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_corbelwick_testing", "", 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace cw::py

PyMODINIT_FUNC PyInit__corbelwick_testing(void) { return PyModuleDef_Init(&cw::py::kModule); }
