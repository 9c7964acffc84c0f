// Entries, wrappers and the method records of the 22 functions.
//
// Each function is described once (kFunctions): its parameters with their
// conversions and defaults, and its documentation. The description gives
// both the argument matching and the text signature. A wrapper takes the
// converted arguments one after another, in parameter order (each accessor
// checks that it is the next parameter's conversion), into the body's
// argument struct (bodies.h) and calls the body.
#include "python/functions.h"

#include <array>
#include <string>

#include "python/arguments.h"
#include "python/bodies.h"

namespace cw::py {
namespace {

// ---- parameters ----------------------------------------------------------------

using C = Conversion;

constexpr Param required(const char* name, Conversion c) { return Param{name, c}; }
constexpr Param none(const char* name, Conversion c) { return Param{name, c, "None"}; }
constexpr Param u64(const char* name, const char* shown, std::uint64_t value) {
  return Param{name, C::U64, shown, value};
}
constexpr Param flag(const char* name, bool value) {
  return Param{name, C::Bool, value ? "True" : "False", 0, 0.0, value};
}
constexpr Param text(const char* name, const char* shown, const char* value) {
  return Param{name, C::Str, shown, 0, 0.0, false, value};
}

constexpr Param kSource = required("source", C::Stream);
constexpr Param kContractJson = required("contract_json", C::Str);
constexpr Param kRowCountHint = none("row_count_hint", C::OptU64);
constexpr Param kMaxMemory = u64("max_memory_bytes", "...", kDefaultMaxMemoryBytes);
constexpr Param kMaxTemp = u64("max_temp_bytes", "...", kDefaultMaxTempBytes);
constexpr Param kMaxOutputRecords = u64("max_output_records", "...", kDefaultMaxOutputRecords);
constexpr Param kMaxSamples = u64("max_samples", "...", kDefaultMaxSamples);
constexpr Param kThreads = none("threads", C::OptU64);
constexpr Param kReferences = Param{"references", C::References, "..."};
constexpr Param kSources = required("sources", C::Sources);

// ---- converted arguments, in parameter order -------------------------------------

class Args {
 public:
  Args(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : fn_(fn) {
    py_extract_arguments(fn, args, nargs, kwnames, at_.data());
  }

  // (Each takes its object with next() before it asks for the name.)
  RecordBatchReaderPtr stream() {
    PyObject* obj = next(C::Stream);
    return py_extract_stream(obj, name());
  }
  std::string str() {
    PyObject* obj = next(C::Str);
    return obj ? py_extract_string(obj, name()) : std::string(param().text);
  }
  std::vector<std::string> str_list() {
    PyObject* obj = next(C::StrList);
    return extract_str_list_arg(obj, name());
  }
  // "sources" and "references" name themselves.
  std::vector<RecordBatchReaderPtr> sources() { return extract_sources_arg(next(C::Sources)); }
  ReferenceList references() { return extract_references_arg(next(C::References)); }
  std::uint64_t u64() {
    PyObject* obj = next(C::U64);
    return obj ? py_extract_u64(obj, name()) : param().u64;
  }
  std::optional<std::uint64_t> opt_u64() {
    PyObject* obj = next(C::OptU64);
    return optional_u64(obj, name());
  }
  std::optional<std::string> opt_str() {
    PyObject* obj = next(C::OptStr);
    return optional_string(obj, name());
  }
  std::optional<std::string> opt_path() {
    PyObject* obj = next(C::OptStr);
    return optional_path(obj, name());
  }
  bool boolean() {
    PyObject* obj = next(C::Bool);
    return obj ? py_extract_bool(obj, name()) : param().flag;
  }
  double f64() {
    PyObject* obj = next(C::F64);
    return obj ? py_extract_f64(obj, name()) : param().f64;
  }
  // max_memory_bytes, max_temp_bytes, max_output_records, max_samples.
  ResourceLimits limits() {
    ResourceLimits l;
    l.max_memory_bytes = u64();
    l.max_temp_bytes = u64();
    l.max_output_records = u64();
    l.max_samples = u64();
    return l;
  }

 private:
  PyObject* next(Conversion c) {
    if (index_ + 1 >= fn_.count || fn_.params[index_ + 1].conversion != c) {
      internal_fault("a wrapper converts its parameters out of their described order");
    }
    return at_[static_cast<std::size_t>(++index_)];
  }
  const Param& param() const { return fn_.params[index_]; }
  const char* name() const { return param().name; }

  const FunctionDesc& fn_;
  std::array<PyObject*, 16> at_{};
  int index_ = -1;
};

// ---- wrappers -------------------------------------------------------------------

PyObject* wrap_profile_arrow(Args a) {
  ProfileArgs v;
  v.source = a.stream();
  v.distinct = a.str();
  v.row_count_hint = a.opt_u64();
  v.max_memory_bytes = a.u64();
  v.max_temp_bytes = a.u64();
  return body_profile_arrow(std::move(v));
}

PyObject* wrap_suggest_arrow(Args a) {
  SuggestArgs v;
  v.source = a.stream();
  v.infer_uniqueness = a.boolean();
  v.infer_categories = a.boolean();
  v.max_categories = a.u64();
  v.infer_required = a.boolean();
  v.infer_ranges = a.boolean();
  v.range_tolerance = a.f64();
  v.infer_row_count = a.boolean();
  v.row_count_hint = a.opt_u64();
  v.max_memory_bytes = a.u64();
  v.max_temp_bytes = a.u64();
  return body_suggest_arrow(std::move(v));
}

FingerprintArgs convert_fingerprint(Args a) {
  FingerprintArgs v;
  v.source = a.stream();
  v.version = a.str();
  return v;
}

PyObject* wrap_fingerprint_arrow(Args a) { return body_fingerprint_arrow(convert_fingerprint(std::move(a))); }

PyObject* wrap_benchmark_fingerprint_arrow(Args a) {
  return body_benchmark_fingerprint_arrow(convert_fingerprint(std::move(a)));
}

// check_arrow / check_with_evidence_arrow (with `threads`) and the two
// validate functions (without).
CheckArgs convert_check(Args& a, bool has_threads) {
  CheckArgs v;
  v.source = a.stream();
  v.contract_json = a.str();
  v.row_count_hint = a.opt_u64();
  v.limits = a.limits();
  if (has_threads) v.threads = a.opt_u64();
  v.references = a.references();
  return v;
}

PyObject* wrap_check_arrow(Args a) { return body_check_arrow(convert_check(a, true)); }

PyObject* wrap_benchmark_check_arrow(Args a) {
  BenchmarkCheckArgs v;
  v.source = a.stream();
  v.contract_json = a.str();
  v.row_count_hint = a.opt_u64();
  v.max_memory_bytes = a.u64();
  v.max_temp_bytes = a.u64();
  return body_benchmark_check_arrow(std::move(v));
}

PartitionCheckArgs convert_partitions(Args& a) {
  PartitionCheckArgs v;
  v.sources = a.sources();
  v.contract_json = a.str();
  v.limits = a.limits();
  v.threads = a.opt_u64();
  v.references = a.references();
  return v;
}

PyObject* wrap_check_partitions_arrow(Args a) { return body_check_partitions_arrow(convert_partitions(a)); }

PyObject* wrap_check_partitions_with_evidence_arrow(Args a) {
  return body_check_partitions_with_evidence_arrow(convert_partitions(a));
}

PyObject* wrap_check_with_evidence_arrow(Args a) { return body_check_with_evidence_arrow(convert_check(a, true)); }

PyObject* wrap_assemble_evidence_unchecked_arrow(Args a) {
  AssembleEvidenceArgs v;
  v.source = a.stream();
  v.contract_json = a.str();
  v.report_json = a.str();
  return body_assemble_evidence_unchecked_arrow(std::move(v));
}

PyObject* wrap_validate_arrow(Args a) { return body_validate_arrow(convert_check(a, false)); }

PyObject* wrap_validate_fast_arrow(Args a) { return body_validate_fast_arrow(convert_check(a, false)); }

PyObject* wrap_diff_arrow(Args a) {
  DiffArgs v;
  v.before = a.stream();
  v.after = a.stream();
  v.keys = a.str_list();
  v.limits = a.limits();
  v.output_path = a.opt_path();
  v.output_format = a.str();
  v.before_row_count_hint = a.opt_u64();
  v.after_row_count_hint = a.opt_u64();
  v.input_bytes_hint = a.opt_u64();
  v.spill = a.str();
  return body_diff_arrow(std::move(v));
}

PyObject* wrap_scan_pii_arrow(Args a) {
  ScanPiiArgs v;
  v.source = a.stream();
  v.max_findings = a.u64();
  v.fingerprint_mode = a.str();
  v.fingerprint_key = a.opt_str();
  v.key_id = a.opt_str();
  return body_scan_pii_arrow(std::move(v));
}

PyObject* wrap_detect_leakage_arrow(Args a) {
  LeakageArgs v;
  v.train = a.stream();
  v.test = a.stream();
  v.keys = a.str_list();
  v.max_samples = a.u64();
  v.max_memory_bytes = a.u64();
  v.max_temp_bytes = a.u64();
  return body_detect_leakage_arrow(std::move(v));
}

PyObject* wrap_review_html_json(Args a) {
  ReviewHtmlArgs v;
  v.report_json = a.str();
  v.evidence_json = a.str();
  v.contract_json = a.str();
  v.label = a.str();
  v.column_names = a.str_list();
  return body_review_html_json(std::move(v));
}

PyObject* wrap_review_markdown_json(Args a) {
  ReviewMarkdownArgs v;
  v.report_json = a.str();
  v.evidence_json = a.str();
  v.label = a.str();
  v.column_names = a.str_list();
  return body_review_markdown_json(std::move(v));
}

PyObject* wrap_generate_signing_keypair(Args) { return body_generate_signing_keypair(); }

PyObject* wrap_sign_proof_receipt(Args a) {
  SignProofReceiptArgs v;
  v.report_json = a.str();
  v.private_key = a.str();
  return body_sign_proof_receipt(std::move(v));
}

PyObject* wrap_sign_evidence_receipt(Args a) {
  SignEvidenceReceiptArgs v;
  v.evidence_json = a.str();
  v.private_key = a.str();
  return body_sign_evidence_receipt(std::move(v));
}

PyObject* wrap_verify_proof_receipt(Args a) {
  VerifyProofReceiptArgs v;
  v.receipt_json = a.str();
  return body_verify_proof_receipt(std::move(v));
}

PyObject* wrap_verify_proof_receipt_any(Args a) {
  VerifyProofReceiptAnyArgs v;
  v.receipt_json = a.str();
  v.expected_public_key = a.opt_str();
  return body_verify_proof_receipt_any(std::move(v));
}

// ---- the function table -----------------------------------------------------------

using Wrapper = PyObject* (*)(Args);

template <std::size_t N>
using Params = std::array<Param, N>;

constexpr Params<5> kProfileParams{kSource, text("distinct", "\"none\"", "none"), kRowCountHint, kMaxMemory, kMaxTemp};
constexpr Params<11> kSuggestParams{kSource,
                                    flag("infer_uniqueness", false),
                                    flag("infer_categories", false),
                                    u64("max_categories", "20", 20),
                                    flag("infer_required", false),
                                    flag("infer_ranges", true),
                                    Param{"range_tolerance", C::F64, "0.0", 0, 0.0},
                                    flag("infer_row_count", true),
                                    kRowCountHint,
                                    kMaxMemory,
                                    kMaxTemp};
constexpr Params<2> kFingerprintParams{kSource, text("version", "\"v1\"", "v1")};
constexpr Params<9> kCheckParams{kSource,           kContractJson, kRowCountHint, kMaxMemory, kMaxTemp,
                                 kMaxOutputRecords, kMaxSamples,   kThreads,      kReferences};
constexpr Params<5> kBenchmarkCheckParams{kSource, kContractJson, kRowCountHint, kMaxMemory, kMaxTemp};
constexpr Params<8> kPartitionParams{kSources,          kContractJson, kMaxMemory, kMaxTemp,
                                     kMaxOutputRecords, kMaxSamples,   kThreads,   kReferences};
constexpr Params<3> kAssembleParams{kSource, kContractJson, required("report_json", C::Str)};
constexpr Params<8> kValidateParams{kSource,  kContractJson,     kRowCountHint, kMaxMemory,
                                    kMaxTemp, kMaxOutputRecords, kMaxSamples,   kReferences};
constexpr Params<13> kDiffParams{required("before", C::Stream),
                                 required("after", C::Stream),
                                 required("keys", C::StrList),
                                 kMaxMemory,
                                 kMaxTemp,
                                 kMaxOutputRecords,
                                 kMaxSamples,
                                 none("output_path", C::OptStr),
                                 text("output_format", "\"jsonl\"", "jsonl"),
                                 none("before_row_count_hint", C::OptU64),
                                 none("after_row_count_hint", C::OptU64),
                                 none("input_bytes_hint", C::OptU64),
                                 text("spill", "\"auto\"", "auto")};
constexpr Params<5> kScanPiiParams{kSource, u64("max_findings", "100", 100),
                                   text("fingerprint_mode", "\"unlinkable\"", "unlinkable"),
                                   none("fingerprint_key", C::OptStr), none("key_id", C::OptStr)};
constexpr Params<6> kLeakageParams{required("train", C::Stream),
                                   required("test", C::Stream),
                                   required("keys", C::StrList),
                                   u64("max_samples", "20", 20),
                                   kMaxMemory,
                                   kMaxTemp};
constexpr Params<5> kReviewHtmlParams{required("report_json", C::Str), required("evidence_json", C::Str),
                                      required("contract_json", C::Str), required("label", C::Str),
                                      required("column_names", C::StrList)};
constexpr Params<4> kReviewMarkdownParams{required("report_json", C::Str), required("evidence_json", C::Str),
                                          required("label", C::Str), required("column_names", C::StrList)};
constexpr Params<0> kNoParams{};
constexpr Params<2> kSignProofParams{required("report_json", C::Str), required("private_key", C::Str)};
constexpr Params<2> kSignEvidenceParams{required("evidence_json", C::Str), required("private_key", C::Str)};
constexpr Params<1> kVerifyParams{required("receipt_json", C::Str)};
constexpr Params<2> kVerifyAnyParams{required("receipt_json", C::Str), none("expected_public_key", C::OptStr)};

constexpr const char kBenchmarkCheckDoc[] =
    "Internal release-gate hook: compile outside the timer, then measure exactly\n"
    "the same native execution path used by `check_arrow`.";
constexpr const char kReviewHtmlDoc[] =
    "Render the offline HTML review from a report, evidence and contract.\n"
    "\n"
    "The documents arrive as JSON so Python and the browser feed the one renderer\n"
    "the same bytes rather than each shaping the input its own way.";
constexpr const char kReviewMarkdownDoc[] = "Render the Markdown CI summary from the same report and evidence.";

template <std::size_t N>
constexpr FunctionDesc describe(const char* name, const Params<N>& params) {
  int required_count = 0;
  while (required_count < static_cast<int>(N) && params[static_cast<std::size_t>(required_count)].required())
    ++required_count;
  return FunctionDesc{name, params.data(), static_cast<int>(N), required_count};
}

struct Function {
  FunctionDesc desc;
  Wrapper wrapper;
  const char* doc;  // the documentation after the signature, or nullptr
};

// Registration order.
constexpr Function kFunctions[] = {
    {describe("profile_arrow", kProfileParams), wrap_profile_arrow, nullptr},
    {describe("suggest_arrow", kSuggestParams), wrap_suggest_arrow, nullptr},
    {describe("fingerprint_arrow", kFingerprintParams), wrap_fingerprint_arrow, nullptr},
    {describe("benchmark_fingerprint_arrow", kFingerprintParams), wrap_benchmark_fingerprint_arrow, nullptr},
    {describe("check_arrow", kCheckParams), wrap_check_arrow, nullptr},
    {describe("benchmark_check_arrow", kBenchmarkCheckParams), wrap_benchmark_check_arrow, kBenchmarkCheckDoc},
    {describe("check_partitions_arrow", kPartitionParams), wrap_check_partitions_arrow, nullptr},
    {describe("check_partitions_with_evidence_arrow", kPartitionParams), wrap_check_partitions_with_evidence_arrow,
     nullptr},
    {describe("check_with_evidence_arrow", kCheckParams), wrap_check_with_evidence_arrow, nullptr},
    {describe("assemble_evidence_unchecked_arrow", kAssembleParams), wrap_assemble_evidence_unchecked_arrow, nullptr},
    {describe("validate_arrow", kValidateParams), wrap_validate_arrow, nullptr},
    {describe("validate_fast_arrow", kValidateParams), wrap_validate_fast_arrow, nullptr},
    {describe("diff_arrow", kDiffParams), wrap_diff_arrow, nullptr},
    {describe("scan_pii_arrow", kScanPiiParams), wrap_scan_pii_arrow, nullptr},
    {describe("detect_leakage_arrow", kLeakageParams), wrap_detect_leakage_arrow, nullptr},
    {describe("review_html_json", kReviewHtmlParams), wrap_review_html_json, kReviewHtmlDoc},
    {describe("review_markdown_json", kReviewMarkdownParams), wrap_review_markdown_json, kReviewMarkdownDoc},
    {describe("generate_signing_keypair", kNoParams), wrap_generate_signing_keypair, nullptr},
    {describe("sign_proof_receipt", kSignProofParams), wrap_sign_proof_receipt, nullptr},
    {describe("sign_evidence_receipt", kSignEvidenceParams), wrap_sign_evidence_receipt, nullptr},
    {describe("verify_proof_receipt", kVerifyParams), wrap_verify_proof_receipt, nullptr},
    {describe("verify_proof_receipt_any", kVerifyAnyParams), wrap_verify_proof_receipt_any, nullptr},
};
constexpr std::size_t kFunctionCount = std::size(kFunctions);

// "name(a, b=default)\n--\n\n" and the documentation: the form from which
// the interpreter takes __text_signature__ and __doc__.
std::string signature_doc(const Function& f) {
  std::string out = std::string(f.desc.name) + "(";
  for (int i = 0; i < f.desc.count; ++i) {
    const Param& p = f.desc.params[i];
    if (i > 0) out += ", ";
    out += p.name;
    if (!p.required()) out += std::string("=") + p.shown;
  }
  out += ")\n--\n\n";
  if (f.doc != nullptr) out += f.doc;
  return out;
}

// The METH_FASTCALL entry of function I: matches and converts under the
// panic guard.
template <std::size_t I>
PyObject* fastcall_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] { return kFunctions[I].wrapper(Args(kFunctions[I].desc, args, nargs, kwnames)); });
}

// A function without parameters takes none (METH_NOARGS).
template <std::size_t I>
PyObject* noargs_entry(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  return guarded([] { return kFunctions[I].wrapper(Args(kFunctions[I].desc, nullptr, 0, nullptr)); });
}

// Functions are created by module_exec itself (PyCMethod_New), since the
// interpreter refuses METH_STATIC in a module's own method table.
constexpr int kArgsFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;  // 0xa2
constexpr int kNoArgsFlags = METH_NOARGS | METH_STATIC;                  // 0x24

template <std::size_t I>
PyMethodDef method_record(const std::string& doc) {
  if (kFunctions[I].desc.count == 0) {
    return {kFunctions[I].desc.name, reinterpret_cast<PyCFunction>(&noargs_entry<I>), kNoArgsFlags, doc.c_str()};
  }
  return {kFunctions[I].desc.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fastcall_entry<I>)),
          kArgsFlags, doc.c_str()};
}

struct Table {
  std::array<std::string, kFunctionCount> docs;
  std::array<PyMethodDef, kFunctionCount + 1> records{};
};

template <std::size_t... I>
void fill(Table& t, std::index_sequence<I...>) {
  ((t.docs[I] = signature_doc(kFunctions[I])), ...);
  ((t.records[I] = method_record<I>(t.docs[I])), ...);
  t.records[kFunctionCount] = PyMethodDef{nullptr, nullptr, 0, nullptr};
}

static_assert([] {
  for (const Function& f : kFunctions) {
    if (f.desc.count > 16) return false;
    // Every parameter after the first optional one is optional too.
    for (int i = f.desc.required; i < f.desc.count; ++i)
      if (f.desc.params[i].required()) return false;
  }
  return true;
}());

}  // namespace

PyMethodDef* function_table() {
  // Built once and kept for the process: the interpreter holds on to the
  // records and their documentation.
  static Table* table = [] {
    auto* t = new Table;
    fill(*t, std::make_index_sequence<kFunctionCount>());
    return t;
  }();
  return table->records.data();
}

}  // namespace cw::py
