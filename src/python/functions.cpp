// Entries, wrappers and the method records of the 22 functions.
//
// Each function is described once (kFunctions): its parameters with their
// conversions and defaults, and its documentation. The description gives
// the argument matching, the text signature and every default, which is
// written nowhere else. A wrapper takes the converted arguments one after
// another, in parameter order (each accessor checks that it is the next
// parameter's conversion), straight into the engine's options, and calls
// the function's front door (api/).
#include "python/functions.h"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/analysis.h"
#include "api/check.h"
#include "api/diff.h"
#include "api/evidence.h"
#include "api/receipts.h"
#include "api/review.h"
#include "lib/resource.h"
#include "lib/spill_area.h"
#include "lib/wipe.h"
#include "python/arguments.h"
#include "python/json_to_python.h"
#include "python/ref.h"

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

// The streams imported for one call, each held here as well as by the
// engine, so that the last reference to a stream is dropped when the call
// ends, with the GIL held, and not by the engine without it. A stream's
// release callback may call into Python (a reader that pyarrow built on a
// Python iterator, a producer's own callback) and so take the GIL; on a
// daemon thread after finalization began that ends the thread, inside
// Arrow's reader destructor, which turns it into std::terminate. A thread
// that the interpreter ends while unwinding through a call drops nothing:
// the interpreter is gone, and the process is about to end.
class StreamsOfCall {
 public:
  StreamsOfCall() { new (&held_) std::vector<RecordBatchReaderPtr>(); }
  StreamsOfCall(const StreamsOfCall&) = delete;
  StreamsOfCall& operator=(const StreamsOfCall&) = delete;
  ~StreamsOfCall() {
    if (Py_IsInitialized()) held_.~vector();
  }

  void hold(const RecordBatchReaderPtr& reader) { held_.push_back(reader); }

 private:
  union {
    std::vector<RecordBatchReaderPtr> held_;
  };
};

class Args {
 public:
  Args(const FunctionDesc& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : fn_(fn) {
    py_extract_arguments(fn, args, nargs, kwnames, at_.data());
  }

  // (Each takes its object with next() before it asks for the name.)
  RecordBatchReaderPtr stream() {
    PyObject* obj = next(C::Stream);
    RecordBatchReaderPtr reader = py_extract_stream(obj, name());
    streams_.hold(reader);
    return reader;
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
  std::vector<RecordBatchReaderPtr> sources() {
    std::vector<RecordBatchReaderPtr> readers = extract_sources_arg(next(C::Sources));
    for (const RecordBatchReaderPtr& reader : readers) streams_.hold(reader);
    return readers;
  }
  ReferenceList references() {
    ReferenceList references = extract_references_arg(next(C::References));
    for (const NamedReader& reference : references) streams_.hold(reference.reader);
    return references;
  }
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
  // A key's text; the wrapper wipes it.
  std::string secret() {
    PyObject* obj = next(C::Secret);
    return py_extract_secret(obj, name());
  }
  std::optional<std::string> opt_secret() {
    PyObject* obj = next(C::OptSecret);
    return optional_secret(obj, name());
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
  // What a check hands the engine: row_count_hint where the function has
  // it, the four limits, and threads where the function has it.
  ExecutionOptions execution(bool row_count_hint, bool threads) {
    ExecutionOptions options;
    if (row_count_hint) options.row_count_hint = opt_u64();
    options.limits = limits();
    if (threads) options.threads = opt_u64();
    return options;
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
  StreamsOfCall streams_;
};

// ---- wrappers -------------------------------------------------------------------
//
// A wrapper converts the arguments in parameter order into the engine's own
// values and options, reads the texts of option values (before any data is
// read), then hands the work to the api without the GIL and converts its
// result back.

PyObject* to_python(json::Value value) { return json_value_to_python(std::move(value)); }
PyObject* to_python(const std::string& text) { return text_to_python(text); }

// What the call's spill areas had to say (folders they could not remove),
// said once it is over as RuntimeWarnings. The result is kept, unless the
// filters make a warning an error, which the call then raises; on its way
// out with an error of its own, the call raises that, and such a warning
// is reported as unraisable.
template <class Work>
PyObject* released(Work&& work) {
  const auto notices = std::make_shared<SpillNotices>();
  auto warn = [&](bool failing) {
    for (const std::string& text : notices->take()) {
      if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0) continue;
      if (!failing) return false;
      PyErr_WriteUnraisable(nullptr);
    }
    return true;
  };
  try {
    auto result = without_gil([&] {
      const SpillNoticesScope scope(notices);
      return work();
    });
    if (!warn(false)) return nullptr;
    return to_python(std::move(result));
  } catch (...) {
    if (handling_foreign_exception()) throw;
    warn(true);
    throw;
  }
}

PyObject* wrap_profile_arrow(Args a) {
  RecordBatchReaderPtr source = a.stream();
  const std::string distinct = a.str();
  ProfileOptions options;
  options.row_count_hint = a.opt_u64();
  options.max_memory_bytes = a.u64();
  options.max_temp_bytes = a.u64();
  options.distinct = api::parse_distinct_mode(distinct);
  return released([&] { return api::profile(std::move(source), options); });
}

PyObject* wrap_suggest_arrow(Args a) {
  RecordBatchReaderPtr source = a.stream();
  SuggestOptions options;
  options.infer_uniqueness = a.boolean();
  options.infer_categories = a.boolean();
  options.max_categories = a.u64();
  options.infer_required = a.boolean();
  options.infer_ranges = a.boolean();
  options.range_tolerance = a.f64();
  options.infer_row_count = a.boolean();
  options.row_count_hint = a.opt_u64();
  options.max_memory_bytes = a.u64();
  options.max_temp_bytes = a.u64();
  return released([&] { return api::suggest(std::move(source), options); });
}

PyObject* wrap_fingerprint_arrow(Args a) {
  RecordBatchReaderPtr source = a.stream();
  const std::uint8_t version = api::parse_fingerprint_version(a.str());
  return released([&] { return api::fingerprint(std::move(source), version); });
}

PyObject* wrap_benchmark_fingerprint_arrow(Args a) {
  RecordBatchReaderPtr source = a.stream();
  const std::uint8_t version = api::parse_fingerprint_version(a.str());
  return released([&] { return api::benchmark_fingerprint(std::move(source), version); });
}

// The entries that check a contract, with or without evidence: the data
// (one stream, which may come with a row count hint, or the partitions'
// streams), the contract, the options and the references, handed to `run`.
// check_arrow takes `threads`; validate_arrow and validate_fast_arrow (the
// same function under another name) do not.
template <class Data>
PyObject* check_entry(Args& a, json::Value (*run)(Data, std::string_view, const ExecutionOptions&, ReferenceList),
                      bool threads) {
  constexpr bool kOneStream = std::is_same_v<Data, RecordBatchReaderPtr>;
  Data data = [&] {
    if constexpr (kOneStream) {
      return a.stream();
    } else {
      return a.sources();
    }
  }();
  const std::string contract_json = a.str();
  const ExecutionOptions options = a.execution(/*row_count_hint=*/kOneStream, threads);
  ReferenceList references = a.references();
  return released([&] { return run(std::move(data), contract_json, options, std::move(references)); });
}

PyObject* wrap_check_arrow(Args a) { return check_entry(a, api::check, /*threads=*/true); }

PyObject* wrap_benchmark_check_arrow(Args a) {
  RecordBatchReaderPtr source = a.stream();
  const std::string contract_json = a.str();
  ExecutionOptions options;
  options.row_count_hint = a.opt_u64();
  options.limits.max_memory_bytes = a.u64();
  options.limits.max_temp_bytes = a.u64();
  // Not parameters of this function: the run always keeps these.
  options.limits.max_output_records = kDefaultMaxOutputRecords;
  options.limits.max_samples = kDefaultMaxSamples;
  return released([&] { return api::benchmark_check(std::move(source), contract_json, options); });
}

PyObject* wrap_check_partitions_arrow(Args a) { return check_entry(a, api::check_partitions, /*threads=*/true); }

PyObject* wrap_check_partitions_with_evidence_arrow(Args a) {
  return check_entry(a, api::check_partitions_with_evidence, /*threads=*/true);
}

PyObject* wrap_check_with_evidence_arrow(Args a) { return check_entry(a, api::check_with_evidence, /*threads=*/true); }

PyObject* wrap_assemble_evidence_unchecked_arrow(Args a) {
  RecordBatchReaderPtr source = a.stream();
  const std::string contract_json = a.str();
  const std::string report_json = a.str();
  return released([&] { return api::assemble_evidence_unchecked(std::move(source), contract_json, report_json); });
}

PyObject* wrap_validate_arrow(Args a) { return check_entry(a, api::check, /*threads=*/false); }

PyObject* wrap_diff_arrow(Args a) {
  RecordBatchReaderPtr before = a.stream();
  RecordBatchReaderPtr after = a.stream();
  std::vector<std::string> keys = a.str_list();
  DiffOptions options;
  options.limits = a.limits();
  const std::optional<std::string> output_path = a.opt_path();
  const std::string output_format = a.str();
  const std::optional<std::uint64_t> before_row_count_hint = a.opt_u64();
  const std::optional<std::uint64_t> after_row_count_hint = a.opt_u64();
  options.input_bytes_hint = a.opt_u64();
  const std::string spill = a.str();
  // The spill policy first; the output format only matters with a path.
  options.spill = api::parse_spill_policy(spill);
  if (output_path) options.output = DiffOutput{api::parse_diff_output_format(output_format), *output_path};
  if (before_row_count_hint && after_row_count_hint) {
    options.row_count_hints = std::pair(*before_row_count_hint, *after_row_count_hint);
  }
  return released([&] { return api::diff(std::move(before), std::move(after), std::move(keys), options); });
}

PyObject* wrap_scan_pii_arrow(Args a) {
  RecordBatchReaderPtr source = a.stream();
  const std::uint64_t max_findings = a.u64();
  const std::string fingerprint_mode = a.str();
  std::optional<std::string> fingerprint_key = a.opt_secret();
  // The key text is wiped from this copy when the call ends, however it ends.
  const WipeOnExit wipe_key(fingerprint_key);
  const std::optional<std::string> key_id = a.opt_str();
  const PiiFingerprintKey key = api::resolve_pii_key(fingerprint_mode, fingerprint_key, key_id);
  return released([&] { return api::scan_pii(std::move(source), max_findings, key); });
}

PyObject* wrap_detect_leakage_arrow(Args a) {
  RecordBatchReaderPtr train = a.stream();
  RecordBatchReaderPtr test = a.stream();
  std::vector<std::string> keys = a.str_list();
  LeakageOptions options;
  options.max_samples = a.u64();
  options.max_memory_bytes = a.u64();
  options.max_temp_bytes = a.u64();
  return released([&] { return api::detect_leakage(std::move(train), std::move(test), std::move(keys), options); });
}

// The review pages keep the GIL: they read JSON text only and are quick.
PyObject* wrap_review_html_json(Args a) {
  const std::string report_json = a.str();
  const std::string evidence_json = a.str();
  const std::string contract_json = a.str();
  const std::string label = a.str();
  const std::vector<std::string> column_names = a.str_list();
  return to_python(api::review_html(report_json, evidence_json, contract_json, label, column_names));
}

PyObject* wrap_review_markdown_json(Args a) {
  const std::string report_json = a.str();
  const std::string evidence_json = a.str();
  const std::string label = a.str();
  const std::vector<std::string> column_names = a.str_list();
  return to_python(api::review_markdown(report_json, evidence_json, label, column_names));
}

// With the GIL held: it does not block. The dictionary is built here rather
// than from a JSON value, so that no copy of the private key text outlives
// this call unwiped.
PyObject* wrap_generate_signing_keypair(Args) {
  SigningKeypairText keys;
  api::generate_signing_keypair(keys);
  Ref dict = checked(PyDict_New());
  auto add = [&](const char* name, const std::string& text) {
    Ref value = checked(text_to_python(text));
    if (PyDict_SetItemString(dict.get(), name, value.get()) != 0) throw_python_error();
  };
  add("algorithm", std::string(kEd25519));
  add("private_key", keys.private_key);
  add("public_key", keys.public_key);
  return Py_NewRef(dict.get());
}

// The private key text is wiped from this copy when the call ends, however
// it ends.
PyObject* wrap_sign_proof_receipt(Args a) {
  const std::string report_json = a.str();
  std::string private_key = a.secret();
  const WipeOnExit wipe_key(private_key);
  return released([&] { return api::sign_proof_receipt(report_json, private_key); });
}

PyObject* wrap_sign_evidence_receipt(Args a) {
  const std::string evidence_json = a.str();
  std::string private_key = a.secret();
  const WipeOnExit wipe_key(private_key);
  return released([&] { return api::sign_evidence_receipt(evidence_json, private_key); });
}

PyObject* wrap_verify_proof_receipt(Args a) {
  const std::string receipt_json = a.str();
  return released([&] { return api::verify_proof_receipt(receipt_json); });
}

PyObject* wrap_verify_proof_receipt_any(Args a) {
  const std::string receipt_json = a.str();
  const std::optional<std::string> expected_public_key = a.opt_str();
  return released([&] { return api::verify_proof_receipt_any(receipt_json, expected_public_key); });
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
                                   none("fingerprint_key", C::OptSecret), none("key_id", C::OptStr)};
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
constexpr Params<2> kSignProofParams{required("report_json", C::Str), required("private_key", C::Secret)};
constexpr Params<2> kSignEvidenceParams{required("evidence_json", C::Str), required("private_key", C::Secret)};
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
    {describe("validate_fast_arrow", kValidateParams), wrap_validate_arrow, nullptr},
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
// panic guard. Not noexcept: see guarded().
template <std::size_t I>
PyObject* fastcall_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return kFunctions[I].wrapper(Args(kFunctions[I].desc, args, nargs, kwnames)); });
}

// A function without parameters takes none (METH_NOARGS).
template <std::size_t I>
PyObject* noargs_entry(PyObject* /*module*/, PyObject* /*unused*/) {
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
