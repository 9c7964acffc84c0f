// The function bodies behind the module's 22 functions.
//
// Each wrapper (functions.cpp) matches and converts the call's arguments
// into one of the plain structs below, then calls the matching `body_*`
// function, defined in src/python/body_<name>.cpp.
//
// A body runs with the GIL held and returns a new reference. It reports
// failure by throwing: cw::EngineError becomes the module exception of its
// code, cw::py::PythonError means "a Python exception is already set", and
// anything else (InternalFault, any other C++ exception) becomes the panic
// exception. Returning NULL with a Python exception set works too.
// Engine work goes inside without_gil(...); build Python objects only
// after it returns (text_to_python, json_value_to_python,
// report_value_to_python).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "evidence/check.h"
#include "lib/resource.h"
#include "json/value.h"
#include "lib/arrow_util.h"
#include "lib/bound_datasets.h"
#include "lib/error.h"
#include "python/exceptions.h"
#include "python/json_to_python.h"

namespace cw::py {

// Runs `work` with the GIL released and returns its result. Whatever `work`
// throws is rethrown after the GIL is taken back, so an EngineError reaches
// the function entry (and becomes its module exception) with the GIL held.
// `work` must not touch any Python object.
template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  struct Release {
    PyThreadState* saved = PyEval_SaveThread();
    ~Release() { PyEval_RestoreThread(saved); }
  } release;
  return work();
}

// ---- argument structs (engine types only) --------------------------------

struct ProfileArgs {
  RecordBatchReaderPtr source;
  std::string distinct = "none";
  std::optional<std::uint64_t> row_count_hint;
  std::uint64_t max_memory_bytes = kDefaultMaxMemoryBytes;
  std::uint64_t max_temp_bytes = kDefaultMaxTempBytes;
};

struct SuggestArgs {
  RecordBatchReaderPtr source;
  bool infer_uniqueness = false;
  bool infer_categories = false;
  std::uint64_t max_categories = 20;
  bool infer_required = false;
  bool infer_ranges = true;
  double range_tolerance = 0.0;
  bool infer_row_count = true;
  std::optional<std::uint64_t> row_count_hint;
  std::uint64_t max_memory_bytes = kDefaultMaxMemoryBytes;
  std::uint64_t max_temp_bytes = kDefaultMaxTempBytes;
};

// fingerprint_arrow, benchmark_fingerprint_arrow
struct FingerprintArgs {
  RecordBatchReaderPtr source;
  std::string version = "v1";
};

// check_arrow, check_with_evidence_arrow, validate_arrow, validate_fast_arrow
// (the validate functions never carry `threads`).
struct CheckArgs {
  RecordBatchReaderPtr source;
  std::string contract_json;
  std::optional<std::uint64_t> row_count_hint;
  ResourceLimits limits{kDefaultMaxMemoryBytes, kDefaultMaxTempBytes, kDefaultMaxOutputRecords, kDefaultMaxSamples};
  std::optional<std::uint64_t> threads;
  ReferenceList references;
};

// The engine's request of a single-dataset check.
inline CheckRequest check_request_of(CheckArgs&& args) {
  CheckRequest request;
  request.source = std::move(args.source);
  request.contract_json = std::move(args.contract_json);
  request.options.row_count_hint = args.row_count_hint;
  request.options.limits = args.limits;
  request.options.threads = args.threads;
  request.references = std::move(args.references);
  return request;
}

struct BenchmarkCheckArgs {
  RecordBatchReaderPtr source;
  std::string contract_json;
  std::optional<std::uint64_t> row_count_hint;
  std::uint64_t max_memory_bytes = kDefaultMaxMemoryBytes;
  std::uint64_t max_temp_bytes = kDefaultMaxTempBytes;
};

// check_partitions_arrow, check_partitions_with_evidence_arrow
struct PartitionCheckArgs {
  std::vector<RecordBatchReaderPtr> sources;
  std::string contract_json;
  ResourceLimits limits{kDefaultMaxMemoryBytes, kDefaultMaxTempBytes, kDefaultMaxOutputRecords, kDefaultMaxSamples};
  std::optional<std::uint64_t> threads;
  ReferenceList references;
};

struct AssembleEvidenceArgs {
  RecordBatchReaderPtr source;
  std::string contract_json;
  std::string report_json;
};

struct DiffArgs {
  RecordBatchReaderPtr before;
  RecordBatchReaderPtr after;
  std::vector<std::string> keys;
  ResourceLimits limits{kDefaultMaxMemoryBytes, kDefaultMaxTempBytes, kDefaultMaxOutputRecords, kDefaultMaxSamples};
  std::optional<std::string> output_path;
  std::string output_format = "jsonl";
  std::optional<std::uint64_t> before_row_count_hint;
  std::optional<std::uint64_t> after_row_count_hint;
  std::optional<std::uint64_t> input_bytes_hint;
  std::string spill = "auto";
};

struct ScanPiiArgs {
  RecordBatchReaderPtr source;
  std::uint64_t max_findings = 100;
  std::string fingerprint_mode = "unlinkable";
  std::optional<std::string> fingerprint_key;
  std::optional<std::string> key_id;
};

struct LeakageArgs {
  RecordBatchReaderPtr train;
  RecordBatchReaderPtr test;
  std::vector<std::string> keys;
  std::uint64_t max_samples = 20;
  std::uint64_t max_memory_bytes = kDefaultMaxMemoryBytes;
  std::uint64_t max_temp_bytes = kDefaultMaxTempBytes;
};

struct ReviewHtmlArgs {
  std::string report_json;
  std::string evidence_json;
  std::string contract_json;
  std::string label;
  std::vector<std::string> column_names;
};

struct ReviewMarkdownArgs {
  std::string report_json;
  std::string evidence_json;
  std::string label;
  std::vector<std::string> column_names;
};

struct SignProofReceiptArgs {
  std::string report_json;
  std::string private_key;
};

struct SignEvidenceReceiptArgs {
  std::string evidence_json;
  std::string private_key;
};

struct VerifyProofReceiptArgs {
  std::string receipt_json;
};

struct VerifyProofReceiptAnyArgs {
  std::string receipt_json;
  std::optional<std::string> expected_public_key;
};

// ---- bodies, in registration order ----------------------------------------

PyObject* body_profile_arrow(ProfileArgs args);
PyObject* body_suggest_arrow(SuggestArgs args);
PyObject* body_fingerprint_arrow(FingerprintArgs args);
PyObject* body_benchmark_fingerprint_arrow(FingerprintArgs args);
PyObject* body_check_arrow(CheckArgs args);
PyObject* body_benchmark_check_arrow(BenchmarkCheckArgs args);
PyObject* body_check_partitions_arrow(PartitionCheckArgs args);
PyObject* body_check_partitions_with_evidence_arrow(PartitionCheckArgs args);
PyObject* body_check_with_evidence_arrow(CheckArgs args);
PyObject* body_assemble_evidence_unchecked_arrow(AssembleEvidenceArgs args);
PyObject* body_validate_arrow(CheckArgs args);
PyObject* body_validate_fast_arrow(CheckArgs args);
PyObject* body_diff_arrow(DiffArgs args);
PyObject* body_scan_pii_arrow(ScanPiiArgs args);
PyObject* body_detect_leakage_arrow(LeakageArgs args);
PyObject* body_review_html_json(ReviewHtmlArgs args);
PyObject* body_review_markdown_json(ReviewMarkdownArgs args);
PyObject* body_generate_signing_keypair();
PyObject* body_sign_proof_receipt(SignProofReceiptArgs args);
PyObject* body_sign_evidence_receipt(SignEvidenceReceiptArgs args);
PyObject* body_verify_proof_receipt(VerifyProofReceiptArgs args);
PyObject* body_verify_proof_receipt_any(VerifyProofReceiptAnyArgs args);

}  // namespace cw::py
