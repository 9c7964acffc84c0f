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

// The METH_FASTCALL entry of one wrapper: runs it under the panic guard.
template <Wrapper W>
PyObject* py_entry_trampoline(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  return guarded([&] { return W(args, nargs, kwnames); });
}

// ---- parameter descriptions ------------------------------------------------

// The longest parameter list (diff_arrow).
constexpr int kMaxParams = 13;

#define CW_DESC(var, fname, required, ...)                                    \
  constexpr const char* var##_params[] = {__VA_ARGS__};                       \
  static_assert(std::size(var##_params) <= kMaxParams, "raise kMaxParams"); \
  constexpr FunctionDesc var{fname, var##_params,                             \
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

// Matched argument slots of one call (borrowed; nullptr = omitted). Each
// conversion names its parameter after the description, for the note an
// error carries.
class Slots {
 public:
  Slots(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : fn_(fn) {
    py_extract_arguments(fn, args, nargs, kwnames, at_);
  }

  RecordBatchReaderPtr stream(int i) const { return py_extract_stream(at_[i], name(i)); }
  std::string str(int i) const { return py_extract_string(at_[i], name(i)); }
  std::vector<std::string> str_list(int i) const { return extract_str_list_arg(at_[i], name(i)); }
  std::string str_or(int i, const char* fallback) const { return string_or(at_[i], name(i), fallback); }
  std::uint64_t u64_or(int i, std::uint64_t fallback) const { return py::u64_or(at_[i], name(i), fallback); }
  bool bool_or(int i, bool fallback) const { return py::bool_or(at_[i], name(i), fallback); }
  double f64_or(int i, double fallback) const { return py::f64_or(at_[i], name(i), fallback); }
  std::optional<std::uint64_t> opt_u64(int i) const { return optional_u64(at_[i], name(i)); }
  std::optional<std::string> opt_str(int i) const { return optional_string(at_[i], name(i)); }
  // "sources" and "references" name themselves.
  std::vector<RecordBatchReaderPtr> sources(int i) const { return extract_sources_arg(at_[i]); }
  ReferenceList references(int i) const { return extract_references_arg(at_[i]); }

  // max_memory_bytes, max_temp_bytes, max_output_records and max_samples,
  // in that order from slot `first`.
  ResourceLimits limits(int first) const {
    ResourceLimits l;
    l.max_memory_bytes = u64_or(first, kDefaultMaxMemoryBytes);
    l.max_temp_bytes = u64_or(first + 1, kDefaultMaxTempBytes);
    l.max_output_records = u64_or(first + 2, kDefaultMaxOutputRecords);
    l.max_samples = u64_or(first + 3, kDefaultMaxSamples);
    return l;
  }

 private:
  const char* name(int i) const { return fn_.params[i]; }

  const FunctionDesc& fn_;
  PyObject* at_[kMaxParams];
};

// ---- wrappers ---------------------------------------------------------------

PyObject* wrap_profile_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kProfile, args, nargs, kwnames);
  ProfileArgs v;
  v.source = a.stream(0);
  v.distinct = a.str_or(1, "none");
  v.row_count_hint = a.opt_u64(2);
  v.max_memory_bytes = a.u64_or(3, kDefaultMaxMemoryBytes);
  v.max_temp_bytes = a.u64_or(4, kDefaultMaxTempBytes);
  return body_profile_arrow(std::move(v));
}

PyObject* wrap_suggest_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kSuggest, args, nargs, kwnames);
  SuggestArgs v;
  v.source = a.stream(0);
  v.infer_uniqueness = a.bool_or(1, false);
  v.infer_categories = a.bool_or(2, false);
  v.max_categories = a.u64_or(3, 20);
  v.infer_required = a.bool_or(4, false);
  v.infer_ranges = a.bool_or(5, true);
  v.range_tolerance = a.f64_or(6, 0.0);
  v.infer_row_count = a.bool_or(7, true);
  v.row_count_hint = a.opt_u64(8);
  v.max_memory_bytes = a.u64_or(9, kDefaultMaxMemoryBytes);
  v.max_temp_bytes = a.u64_or(10, kDefaultMaxTempBytes);
  return body_suggest_arrow(std::move(v));
}

FingerprintArgs convert_fingerprint(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  Slots a(fn, args, nargs, kwnames);
  FingerprintArgs v;
  v.source = a.stream(0);
  v.version = a.str_or(1, "v1");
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
  v.source = a.stream(0);
  v.contract_json = a.str(1);
  v.row_count_hint = a.opt_u64(2);
  v.limits = a.limits(3);
  int next = 7;
  if (has_threads) v.threads = a.opt_u64(next++);
  v.references = a.references(next);
  return v;
}

PyObject* wrap_check_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return body_check_arrow(convert_check(kCheck, true, args, nargs, kwnames));
}

PyObject* wrap_benchmark_check_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kBenchmarkCheck, args, nargs, kwnames);
  BenchmarkCheckArgs v;
  v.source = a.stream(0);
  v.contract_json = a.str(1);
  v.row_count_hint = a.opt_u64(2);
  v.max_memory_bytes = a.u64_or(3, kDefaultMaxMemoryBytes);
  v.max_temp_bytes = a.u64_or(4, kDefaultMaxTempBytes);
  return body_benchmark_check_arrow(std::move(v));
}

PartitionCheckArgs convert_partitions(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  Slots a(fn, args, nargs, kwnames);
  PartitionCheckArgs v;
  v.sources = a.sources(0);
  v.contract_json = a.str(1);
  v.limits = a.limits(2);
  v.threads = a.opt_u64(6);
  v.references = a.references(7);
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
  v.source = a.stream(0);
  v.contract_json = a.str(1);
  v.report_json = a.str(2);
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
  v.before = a.stream(0);
  v.after = a.stream(1);
  v.keys = a.str_list(2);
  v.limits = a.limits(3);
  v.output_path = a.opt_str(7);
  v.output_format = a.str_or(8, "jsonl");
  v.before_row_count_hint = a.opt_u64(9);
  v.after_row_count_hint = a.opt_u64(10);
  v.input_bytes_hint = a.opt_u64(11);
  v.spill = a.str_or(12, "auto");
  return body_diff_arrow(std::move(v));
}

PyObject* wrap_scan_pii_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kScanPii, args, nargs, kwnames);
  ScanPiiArgs v;
  v.source = a.stream(0);
  v.max_findings = a.u64_or(1, 100);
  v.fingerprint_mode = a.str_or(2, "unlinkable");
  v.fingerprint_key = a.opt_str(3);
  v.key_id = a.opt_str(4);
  return body_scan_pii_arrow(std::move(v));
}

PyObject* wrap_detect_leakage_arrow(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kLeakage, args, nargs, kwnames);
  LeakageArgs v;
  v.train = a.stream(0);
  v.test = a.stream(1);
  v.keys = a.str_list(2);
  v.max_samples = a.u64_or(3, 20);
  v.max_memory_bytes = a.u64_or(4, kDefaultMaxMemoryBytes);
  v.max_temp_bytes = a.u64_or(5, kDefaultMaxTempBytes);
  return body_detect_leakage_arrow(std::move(v));
}

PyObject* wrap_review_html_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kReviewHtml, args, nargs, kwnames);
  ReviewHtmlArgs v;
  v.report_json = a.str(0);
  v.evidence_json = a.str(1);
  v.contract_json = a.str(2);
  v.label = a.str(3);
  v.column_names = a.str_list(4);
  return body_review_html_json(std::move(v));
}

PyObject* wrap_review_markdown_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kReviewMarkdown, args, nargs, kwnames);
  ReviewMarkdownArgs v;
  v.report_json = a.str(0);
  v.evidence_json = a.str(1);
  v.label = a.str(2);
  v.column_names = a.str_list(3);
  return body_review_markdown_json(std::move(v));
}

PyObject* entry_generate_signing_keypair(PyObject* /*module*/, PyObject* /*unused*/) {
  return guarded([] { return body_generate_signing_keypair(); });
}

PyObject* wrap_sign_proof_receipt(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kSignProof, args, nargs, kwnames);
  SignProofReceiptArgs v;
  v.report_json = a.str(0);
  v.private_key = a.str(1);
  return body_sign_proof_receipt(std::move(v));
}

PyObject* wrap_sign_evidence_receipt(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kSignEvidence, args, nargs, kwnames);
  SignEvidenceReceiptArgs v;
  v.evidence_json = a.str(0);
  v.private_key = a.str(1);
  return body_sign_evidence_receipt(std::move(v));
}

PyObject* wrap_verify_proof_receipt(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kVerify, args, nargs, kwnames);
  VerifyProofReceiptArgs v;
  v.receipt_json = a.str(0);
  return body_verify_proof_receipt(std::move(v));
}

PyObject* wrap_verify_proof_receipt_any(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots a(kVerifyAny, args, nargs, kwnames);
  VerifyProofReceiptAnyArgs v;
  v.receipt_json = a.str(0);
  v.expected_public_key = a.opt_str(1);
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
