// Entries, wrappers and the method records of the 22 functions. A wrapper
// matches the call's arguments, converts them in parameter order into the
// body's argument struct (bodies.h) and calls the body.
#include "python/functions.h"

#include <iterator>

#include "python/arguments.h"
#include "python/bodies.h"

namespace cw::py {
namespace {

using Wrapper = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

PyObject* py_function_trampoline(Wrapper wrapper, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
  return guarded([&] { return wrapper(args, nargs, kwnames); });
}

template <Wrapper W>
PyObject* py_entry_trampoline(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return py_function_trampoline(W, args, nargs, kwnames);
}

// ---- parameter descriptions ------------------------------------------------

#define CW_DESC(var, fname, required, ...)                            \
  constexpr const char* var##_params[] = {__VA_ARGS__};               \
  constexpr FunctionDesc var{fname, var##_params,                     \
                             static_cast<int>(std::size(var##_params)), required};

CW_DESC(kProfile, "profile_arrow", 1, "source", "distinct", "row_count_hint", "max_memory_bytes",
        "max_temp_bytes")
CW_DESC(kSuggest, "suggest_arrow", 1, "source", "infer_uniqueness", "infer_categories", "max_categories",
        "infer_required", "infer_ranges", "range_tolerance", "infer_row_count", "row_count_hint",
        "max_memory_bytes", "max_temp_bytes")
CW_DESC(kFingerprint, "fingerprint_arrow", 1, "source", "version")
CW_DESC(kBenchmarkFingerprint, "benchmark_fingerprint_arrow", 1, "source", "version")
CW_DESC(kCheck, "check_arrow", 2, "source", "contract_json", "row_count_hint", "max_memory_bytes",
        "max_temp_bytes", "max_output_records", "max_samples", "threads", "references")
CW_DESC(kBenchmarkCheck, "benchmark_check_arrow", 2, "source", "contract_json", "row_count_hint",
        "max_memory_bytes", "max_temp_bytes")
CW_DESC(kCheckPartitions, "check_partitions_arrow", 2, "sources", "contract_json", "max_memory_bytes",
        "max_temp_bytes", "max_output_records", "max_samples", "threads", "references")
CW_DESC(kCheckPartitionsEvidence, "check_partitions_with_evidence_arrow", 2, "sources", "contract_json",
        "max_memory_bytes", "max_temp_bytes", "max_output_records", "max_samples", "threads", "references")
CW_DESC(kCheckEvidence, "check_with_evidence_arrow", 2, "source", "contract_json", "row_count_hint",
        "max_memory_bytes", "max_temp_bytes", "max_output_records", "max_samples", "threads", "references")
CW_DESC(kAssembleEvidence, "assemble_evidence_unchecked_arrow", 3, "source", "contract_json", "report_json")
CW_DESC(kValidate, "validate_arrow", 2, "source", "contract_json", "row_count_hint", "max_memory_bytes",
        "max_temp_bytes", "max_output_records", "max_samples", "references")
CW_DESC(kValidateFast, "validate_fast_arrow", 2, "source", "contract_json", "row_count_hint",
        "max_memory_bytes", "max_temp_bytes", "max_output_records", "max_samples", "references")
CW_DESC(kDiff, "diff_arrow", 3, "before", "after", "keys", "max_memory_bytes", "max_temp_bytes",
        "max_output_records", "max_samples", "output_path", "output_format", "before_row_count_hint",
        "after_row_count_hint", "input_bytes_hint", "spill")
CW_DESC(kScanPii, "scan_pii_arrow", 1, "source", "max_findings", "fingerprint_mode", "fingerprint_key",
        "key_id")
CW_DESC(kLeakage, "detect_leakage_arrow", 3, "train", "test", "keys", "max_samples", "max_memory_bytes",
        "max_temp_bytes")
CW_DESC(kReviewHtml, "review_html_json", 5, "report_json", "evidence_json", "contract_json", "label",
        "column_names")
CW_DESC(kReviewMarkdown, "review_markdown_json", 4, "report_json", "evidence_json", "label", "column_names")
CW_DESC(kSignProof, "sign_proof_receipt", 2, "report_json", "private_key")
CW_DESC(kSignEvidence, "sign_evidence_receipt", 2, "evidence_json", "private_key")
CW_DESC(kVerify, "verify_proof_receipt", 1, "receipt_json")
CW_DESC(kVerifyAny, "verify_proof_receipt_any", 1, "receipt_json", "expected_public_key")
#undef CW_DESC

constexpr int kMaxParams = 13;

// Matched argument slots of one call (borrowed; nullptr = omitted).
struct Slots {
  PyObject* at[kMaxParams];
  Slots(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py_extract_arguments(fn, args, nargs, kwnames, at);
  }
  PyObject* operator[](int i) const { return at[i]; }
};

// ---- wrappers ---------------------------------------------------------------

PyObject* wrap_profile_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kProfile, args, nargs, kwnames);
  ProfileArgs v;
  v.source = py_extract_stream(a[0], "source");
  v.distinct = string_or(a[1], "distinct", "none");
  v.row_count_hint = optional_u64(a[2], "row_count_hint");
  v.max_memory_bytes = u64_or(a[3], "max_memory_bytes", kDefaultMaxMemoryBytes);
  v.max_temp_bytes = u64_or(a[4], "max_temp_bytes", kDefaultMaxTempBytes);
  return body_profile_arrow(std::move(v));
}

PyObject* wrap_suggest_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kSuggest, args, nargs, kwnames);
  SuggestArgs v;
  v.source = py_extract_stream(a[0], "source");
  v.infer_uniqueness = bool_or(a[1], "infer_uniqueness", false);
  v.infer_categories = bool_or(a[2], "infer_categories", false);
  v.max_categories = u64_or(a[3], "max_categories", 20);
  v.infer_required = bool_or(a[4], "infer_required", false);
  v.infer_ranges = bool_or(a[5], "infer_ranges", true);
  v.range_tolerance = f64_or(a[6], "range_tolerance", 0.0);
  v.infer_row_count = bool_or(a[7], "infer_row_count", true);
  v.row_count_hint = optional_u64(a[8], "row_count_hint");
  v.max_memory_bytes = u64_or(a[9], "max_memory_bytes", kDefaultMaxMemoryBytes);
  v.max_temp_bytes = u64_or(a[10], "max_temp_bytes", kDefaultMaxTempBytes);
  return body_suggest_arrow(std::move(v));
}

FingerprintArgs convert_fingerprint(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  Slots a(fn, args, nargs, kwnames);
  FingerprintArgs v;
  v.source = py_extract_stream(a[0], "source");
  v.version = string_or(a[1], "version", "v1");
  return v;
}

PyObject* wrap_fingerprint_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return body_fingerprint_arrow(convert_fingerprint(kFingerprint, args, nargs, kwnames));
}

PyObject* wrap_benchmark_fingerprint_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return body_benchmark_fingerprint_arrow(convert_fingerprint(kBenchmarkFingerprint, args, nargs, kwnames));
}

// check_arrow / check_with_evidence_arrow (with `threads`) and the two
// validate functions (without).
CheckArgs convert_check(const FunctionDesc& fn, bool has_threads, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  Slots a(fn, args, nargs, kwnames);
  CheckArgs v;
  v.source = py_extract_stream(a[0], "source");
  v.contract_json = py_extract_string(a[1], "contract_json");
  v.row_count_hint = optional_u64(a[2], "row_count_hint");
  v.limits.max_memory_bytes = u64_or(a[3], "max_memory_bytes", kDefaultMaxMemoryBytes);
  v.limits.max_temp_bytes = u64_or(a[4], "max_temp_bytes", kDefaultMaxTempBytes);
  v.limits.max_output_records = u64_or(a[5], "max_output_records", kDefaultMaxOutputRecords);
  v.limits.max_samples = u64_or(a[6], "max_samples", kDefaultMaxSamples);
  int next = 7;
  if (has_threads) v.threads = optional_u64(a[next++], "threads");
  v.references = extract_references_arg(a[next]);
  return v;
}

PyObject* wrap_check_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return body_check_arrow(convert_check(kCheck, true, args, nargs, kwnames));
}

PyObject* wrap_benchmark_check_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kBenchmarkCheck, args, nargs, kwnames);
  BenchmarkCheckArgs v;
  v.source = py_extract_stream(a[0], "source");
  v.contract_json = py_extract_string(a[1], "contract_json");
  v.row_count_hint = optional_u64(a[2], "row_count_hint");
  v.max_memory_bytes = u64_or(a[3], "max_memory_bytes", kDefaultMaxMemoryBytes);
  v.max_temp_bytes = u64_or(a[4], "max_temp_bytes", kDefaultMaxTempBytes);
  return body_benchmark_check_arrow(std::move(v));
}

PartitionCheckArgs convert_partitions(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  Slots a(fn, args, nargs, kwnames);
  PartitionCheckArgs v;
  v.sources = extract_sources_arg(a[0]);
  v.contract_json = py_extract_string(a[1], "contract_json");
  v.limits.max_memory_bytes = u64_or(a[2], "max_memory_bytes", kDefaultMaxMemoryBytes);
  v.limits.max_temp_bytes = u64_or(a[3], "max_temp_bytes", kDefaultMaxTempBytes);
  v.limits.max_output_records = u64_or(a[4], "max_output_records", kDefaultMaxOutputRecords);
  v.limits.max_samples = u64_or(a[5], "max_samples", kDefaultMaxSamples);
  v.threads = optional_u64(a[6], "threads");
  v.references = extract_references_arg(a[7]);
  return v;
}

PyObject* wrap_check_partitions_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return body_check_partitions_arrow(convert_partitions(kCheckPartitions, args, nargs, kwnames));
}

PyObject* wrap_check_partitions_with_evidence_arrow(PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  return body_check_partitions_with_evidence_arrow(
      convert_partitions(kCheckPartitionsEvidence, args, nargs, kwnames));
}

PyObject* wrap_check_with_evidence_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return body_check_with_evidence_arrow(convert_check(kCheckEvidence, true, args, nargs, kwnames));
}

PyObject* wrap_assemble_evidence_unchecked_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kAssembleEvidence, args, nargs, kwnames);
  AssembleEvidenceArgs v;
  v.source = py_extract_stream(a[0], "source");
  v.contract_json = py_extract_string(a[1], "contract_json");
  v.report_json = py_extract_string(a[2], "report_json");
  return body_assemble_evidence_unchecked_arrow(std::move(v));
}

PyObject* wrap_validate_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return body_validate_arrow(convert_check(kValidate, false, args, nargs, kwnames));
}

PyObject* wrap_validate_fast_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return body_validate_fast_arrow(convert_check(kValidateFast, false, args, nargs, kwnames));
}

PyObject* wrap_diff_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kDiff, args, nargs, kwnames);
  DiffArgs v;
  v.before = py_extract_stream(a[0], "before");
  v.after = py_extract_stream(a[1], "after");
  v.keys = extract_str_list_arg(a[2], "keys");
  v.limits.max_memory_bytes = u64_or(a[3], "max_memory_bytes", kDefaultMaxMemoryBytes);
  v.limits.max_temp_bytes = u64_or(a[4], "max_temp_bytes", kDefaultMaxTempBytes);
  v.limits.max_output_records = u64_or(a[5], "max_output_records", kDefaultMaxOutputRecords);
  v.limits.max_samples = u64_or(a[6], "max_samples", kDefaultMaxSamples);
  v.output_path = optional_string(a[7], "output_path");
  v.output_format = string_or(a[8], "output_format", "jsonl");
  v.before_row_count_hint = optional_u64(a[9], "before_row_count_hint");
  v.after_row_count_hint = optional_u64(a[10], "after_row_count_hint");
  v.input_bytes_hint = optional_u64(a[11], "input_bytes_hint");
  v.spill = string_or(a[12], "spill", "auto");
  return body_diff_arrow(std::move(v));
}

PyObject* wrap_scan_pii_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kScanPii, args, nargs, kwnames);
  ScanPiiArgs v;
  v.source = py_extract_stream(a[0], "source");
  v.max_findings = u64_or(a[1], "max_findings", 100);
  v.fingerprint_mode = string_or(a[2], "fingerprint_mode", "unlinkable");
  v.fingerprint_key = optional_string(a[3], "fingerprint_key");
  v.key_id = optional_string(a[4], "key_id");
  return body_scan_pii_arrow(std::move(v));
}

PyObject* wrap_detect_leakage_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kLeakage, args, nargs, kwnames);
  LeakageArgs v;
  v.train = py_extract_stream(a[0], "train");
  v.test = py_extract_stream(a[1], "test");
  v.keys = extract_str_list_arg(a[2], "keys");
  v.max_samples = u64_or(a[3], "max_samples", 20);
  v.max_memory_bytes = u64_or(a[4], "max_memory_bytes", kDefaultMaxMemoryBytes);
  v.max_temp_bytes = u64_or(a[5], "max_temp_bytes", kDefaultMaxTempBytes);
  return body_detect_leakage_arrow(std::move(v));
}

PyObject* wrap_review_html_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kReviewHtml, args, nargs, kwnames);
  ReviewHtmlArgs v;
  v.report_json = py_extract_string(a[0], "report_json");
  v.evidence_json = py_extract_string(a[1], "evidence_json");
  v.contract_json = py_extract_string(a[2], "contract_json");
  v.label = py_extract_string(a[3], "label");
  v.column_names = extract_str_list_arg(a[4], "column_names");
  return body_review_html_json(std::move(v));
}

PyObject* wrap_review_markdown_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kReviewMarkdown, args, nargs, kwnames);
  ReviewMarkdownArgs v;
  v.report_json = py_extract_string(a[0], "report_json");
  v.evidence_json = py_extract_string(a[1], "evidence_json");
  v.label = py_extract_string(a[2], "label");
  v.column_names = extract_str_list_arg(a[3], "column_names");
  return body_review_markdown_json(std::move(v));
}

PyObject* entry_generate_signing_keypair(PyObject* /*module*/, PyObject* /*unused*/) {
  return guarded([] { return body_generate_signing_keypair(); });
}

PyObject* wrap_sign_proof_receipt(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kSignProof, args, nargs, kwnames);
  SignProofReceiptArgs v;
  v.report_json = py_extract_string(a[0], "report_json");
  v.private_key = py_extract_string(a[1], "private_key");
  return body_sign_proof_receipt(std::move(v));
}

PyObject* wrap_sign_evidence_receipt(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kSignEvidence, args, nargs, kwnames);
  SignEvidenceReceiptArgs v;
  v.evidence_json = py_extract_string(a[0], "evidence_json");
  v.private_key = py_extract_string(a[1], "private_key");
  return body_sign_evidence_receipt(std::move(v));
}

PyObject* wrap_verify_proof_receipt(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kVerify, args, nargs, kwnames);
  VerifyProofReceiptArgs v;
  v.receipt_json = py_extract_string(a[0], "receipt_json");
  return body_verify_proof_receipt(std::move(v));
}

PyObject* wrap_verify_proof_receipt_any(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kVerifyAny, args, nargs, kwnames);
  VerifyProofReceiptAnyArgs v;
  v.receipt_json = py_extract_string(a[0], "receipt_json");
  v.expected_public_key = optional_string(a[1], "expected_public_key");
  return body_verify_proof_receipt_any(std::move(v));
}

// ---- method records ------------------------------------------------------------

// Functions are created by module_exec itself (PyCMethod_New), since the
// interpreter refuses METH_STATIC in a module's own method table.
constexpr int kArgsFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;  // 0xa2
constexpr int kNoArgsFlags = METH_NOARGS | METH_STATIC;                  // 0x24

#define CW_ENTRY(wrapper) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&py_entry_trampoline<wrapper>))
#define CW_SIG(text) text "\n--\n\n"

PyMethodDef kTable[] = {
    {"profile_arrow", CW_ENTRY(wrap_profile_arrow), kArgsFlags,
     CW_SIG("profile_arrow(source, distinct=\"none\", row_count_hint=None, max_memory_bytes=..., "
            "max_temp_bytes=...)")},
    {"suggest_arrow", CW_ENTRY(wrap_suggest_arrow), kArgsFlags,
     CW_SIG("suggest_arrow(source, infer_uniqueness=False, infer_categories=False, max_categories=20, "
            "infer_required=False, infer_ranges=True, range_tolerance=0.0, infer_row_count=True, "
            "row_count_hint=None, max_memory_bytes=..., max_temp_bytes=...)")},
    {"fingerprint_arrow", CW_ENTRY(wrap_fingerprint_arrow), kArgsFlags,
     CW_SIG("fingerprint_arrow(source, version=\"v1\")")},
    {"benchmark_fingerprint_arrow", CW_ENTRY(wrap_benchmark_fingerprint_arrow), kArgsFlags,
     CW_SIG("benchmark_fingerprint_arrow(source, version=\"v1\")")},
    {"check_arrow", CW_ENTRY(wrap_check_arrow), kArgsFlags,
     CW_SIG("check_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
            "max_temp_bytes=..., max_output_records=..., max_samples=..., threads=None, references=...)")},
    {"benchmark_check_arrow", CW_ENTRY(wrap_benchmark_check_arrow), kArgsFlags,
     CW_SIG("benchmark_check_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
            "max_temp_bytes=...)")
     "Internal release-gate hook: compile outside the timer, then measure exactly\n"
     "the same native execution path used by `check_arrow`."},
    {"check_partitions_arrow", CW_ENTRY(wrap_check_partitions_arrow), kArgsFlags,
     CW_SIG("check_partitions_arrow(sources, contract_json, max_memory_bytes=..., max_temp_bytes=..., "
            "max_output_records=..., max_samples=..., threads=None, references=...)")},
    {"check_partitions_with_evidence_arrow", CW_ENTRY(wrap_check_partitions_with_evidence_arrow), kArgsFlags,
     CW_SIG("check_partitions_with_evidence_arrow(sources, contract_json, max_memory_bytes=..., "
            "max_temp_bytes=..., max_output_records=..., max_samples=..., threads=None, references=...)")},
    {"check_with_evidence_arrow", CW_ENTRY(wrap_check_with_evidence_arrow), kArgsFlags,
     CW_SIG("check_with_evidence_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
            "max_temp_bytes=..., max_output_records=..., max_samples=..., threads=None, references=...)")},
    {"assemble_evidence_unchecked_arrow", CW_ENTRY(wrap_assemble_evidence_unchecked_arrow), kArgsFlags,
     CW_SIG("assemble_evidence_unchecked_arrow(source, contract_json, report_json)")},
    {"validate_arrow", CW_ENTRY(wrap_validate_arrow), kArgsFlags,
     CW_SIG("validate_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
            "max_temp_bytes=..., max_output_records=..., max_samples=..., references=...)")},
    {"validate_fast_arrow", CW_ENTRY(wrap_validate_fast_arrow), kArgsFlags,
     CW_SIG("validate_fast_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
            "max_temp_bytes=..., max_output_records=..., max_samples=..., references=...)")},
    {"diff_arrow", CW_ENTRY(wrap_diff_arrow), kArgsFlags,
     CW_SIG("diff_arrow(before, after, keys, max_memory_bytes=..., max_temp_bytes=..., "
            "max_output_records=..., max_samples=..., output_path=None, output_format=\"jsonl\", "
            "before_row_count_hint=None, after_row_count_hint=None, input_bytes_hint=None, spill=\"auto\")")},
    {"scan_pii_arrow", CW_ENTRY(wrap_scan_pii_arrow), kArgsFlags,
     CW_SIG("scan_pii_arrow(source, max_findings=100, fingerprint_mode=\"unlinkable\", fingerprint_key=None, "
            "key_id=None)")},
    {"detect_leakage_arrow", CW_ENTRY(wrap_detect_leakage_arrow), kArgsFlags,
     CW_SIG("detect_leakage_arrow(train, test, keys, max_samples=20, max_memory_bytes=..., "
            "max_temp_bytes=...)")},
    {"review_html_json", CW_ENTRY(wrap_review_html_json), kArgsFlags,
     CW_SIG("review_html_json(report_json, evidence_json, contract_json, label, column_names)")
     "Render the offline HTML review from a report, evidence and contract.\n"
     "\n"
     "The documents arrive as JSON so Python and the browser feed the one renderer\n"
     "the same bytes rather than each shaping the input its own way."},
    {"review_markdown_json", CW_ENTRY(wrap_review_markdown_json), kArgsFlags,
     CW_SIG("review_markdown_json(report_json, evidence_json, label, column_names)")
     "Render the Markdown CI summary from the same report and evidence."},
    {"generate_signing_keypair", reinterpret_cast<PyCFunction>(&entry_generate_signing_keypair), kNoArgsFlags,
     CW_SIG("generate_signing_keypair()")},
    {"sign_proof_receipt", CW_ENTRY(wrap_sign_proof_receipt), kArgsFlags,
     CW_SIG("sign_proof_receipt(report_json, private_key)")},
    {"sign_evidence_receipt", CW_ENTRY(wrap_sign_evidence_receipt), kArgsFlags,
     CW_SIG("sign_evidence_receipt(evidence_json, private_key)")},
    {"verify_proof_receipt", CW_ENTRY(wrap_verify_proof_receipt), kArgsFlags,
     CW_SIG("verify_proof_receipt(receipt_json)")},
    {"verify_proof_receipt_any", CW_ENTRY(wrap_verify_proof_receipt_any), kArgsFlags,
     CW_SIG("verify_proof_receipt_any(receipt_json, expected_public_key=None)")},
    {nullptr, nullptr, 0, nullptr},
};

#undef CW_ENTRY
#undef CW_SIG

}  // namespace

PyMethodDef* function_table() { return kTable; }

}  // namespace cw::py
