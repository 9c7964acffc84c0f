#include "execution/references.h"

#include <algorithm>
#include <map>
#include <utility>

#include <arrow/type.h>

#include "lib/arrow_util.h"
#include "encoding/checked_batches.h"
#include "encoding/fingerprint.h"
#include "encoding/type_display.h"
#include "encoding/v2.h"
#include "execution/key_tuple.h"
#include "lib/bytes.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/text.h"

namespace cw {

namespace {

// Fixed error texts of this file.
EngineError err_reference_sample_overflow() { return EngineError::corrupt_data("Reference sample size overflowed"); }

// Sample rows of missing keys, 8 bytes each, are charged up front; the
// count times 8 must stay far from overflowing.
constexpr std::uint64_t kMaxReferenceSamples = std::uint64_t{1} << 61;

// The buffer of a key state without a row-count hint, in entries: a
// quarter of the memory budget's share per state, at 48 bytes an entry (16
// of entry, 32 of key bytes), within [16384, 524288]. Keys only ever leave
// a state through its run files, so a buffer of the states' default size
// would write a run, with its sync, every 16384 keys and spend the run on
// compactions. Above the upper bound a buffer sorts more slowly (its keys
// no longer stay in cache) than its fewer runs save. A state that is
// refused this much takes less.
std::uint64_t key_buffer_entries(std::uint64_t max_memory_bytes, std::size_t states) {
  constexpr std::uint64_t kEntryBytes = 48;
  constexpr std::uint64_t kFloor = 16384;
  constexpr std::uint64_t kCeiling = 524288;
  return std::clamp(max_memory_bytes / 4 / kEntryBytes / std::max<std::uint64_t>(states, 1), kFloor, kCeiling);
}

// What makes two rules share a scan: the binding name and the reference
// columns in order, each framed by its length so that no name, whatever
// bytes it holds, can make two different lists meet.
std::string scan_cache_key(const CompiledReferenceRule& rule) {
  std::string key;
  append_framed(key, rule.reference);
  for (const auto& column : rule.reference_columns) append_framed(key, column);
  return key;
}

// One finished scan, kept for the rules that name the same dataset and
// columns. The schema stays so that each of those rules still has its key
// types compared with the dataset's.
struct ScannedReference {
  std::shared_ptr<arrow::Schema> schema;
  std::string fingerprint_text;
  std::shared_ptr<const ReferenceSet> set;
  std::uint64_t rows = 0;
};

bool key_types_pair(const arrow::DataType& local, const arrow::DataType& reference) {
  if (local.id() == arrow::Type::TIMESTAMP && reference.id() == arrow::Type::TIMESTAMP) {
    return static_cast<const arrow::TimestampType&>(local).unit() ==
           static_cast<const arrow::TimestampType&>(reference).unit();
  }
  return local.Equals(reference);
}

// Reads the dataset to its end: every complete key with its row into a new
// exact state, every batch into the version 2 fingerprint.
ScannedReference scan_reference_dataset(const CompiledReferenceRule& rule, RecordBatchReaderPtr reader,
                                        const std::vector<std::uint64_t>& key_columns, const RunContext& run) {
  ScannedReference out;
  out.schema = reader->schema();
  SpillAreaRef spill = SpillArea::create();
  // The run's row-count hint is about the validated rows, not these.
  ExactState state = new_exact_state(ExactValueKind::Bytes, run.child_account(), spill,
                                     key_buffer_entries(run.limits().max_memory_bytes, 1), run.cancel);
  FingerprintOptions fp_options;
  fp_options.version = kFingerprintV2;
  fp_options.charge_to = &run.chain;
  FingerprintV2State fingerprint = new_fingerprint_v2_state(out.schema, fp_options);

  std::vector<int> columns_read;
  columns_read.reserve(key_columns.size());
  for (const std::uint64_t i : key_columns) columns_read.push_back(static_cast<int>(i));
  const std::string mismatch = "reference dataset `" + rule.reference + "` changed schema while it was scanned";
  const BatchChecks checks{*out.schema, mismatch, &columns_read, &run.cancel};
  std::uint64_t rows = 0;
  while (const auto batch = next_checked_batch(*reader, checks)) {
    update_fingerprint_v2(fingerprint, *batch);
    const ReferenceKeyWriter writer(batch->column_data(), key_columns);
    const std::int64_t n = batch->num_rows();
    insert_encoded_rows(
        state, n, kKeyRowShape, writer, RowFates{RowFate::Skip, RowFate::Insert},
        [rows](std::int64_t j) { return rows + static_cast<std::uint64_t>(j); }, [](std::int64_t) {});
    rows = saturating_add(rows, static_cast<std::uint64_t>(n));
  }
  reader.reset();
  out.set = std::make_shared<const ReferenceSet>(finish_reference_set(std::move(state), std::move(spill)));
  out.fingerprint_text = format_fingerprint_text(finish_fingerprint_v2(std::move(fingerprint)));
  out.rows = rows;
  return out;
}

struct KeyComparison {
  std::vector<std::uint64_t> samples;  // rows of the first missing keys, in key order
  std::uint64_t checked = 0;
  std::uint64_t reference = 0;
  std::uint64_t missing = 0;
};

// Merge-joins the local state's distinct keys (spilled and compacted) with
// the set's. The merges and the sample memory are released on return.
KeyComparison compare_reference_keys(const ExactState& local, const ReferenceSet& set, std::uint64_t retention_limit,
                                     const CancelFlag& cancel) {
  ExactDistinctCursor ours{open_exact_run_merge(local.runs(), local.account(), cancel)};
  ExactDistinctCursor theirs{open_exact_run_merge(set.runs, set.account, cancel)};
  if (retention_limit >= kMaxReferenceSamples) throw err_reference_sample_overflow();
  const ResourceReservation sample_memory =
      reserve_resource(local.account().accounts, retention_limit * 8, ResourceKind::Memory);

  KeyComparison out;
  ours.advance();
  theirs.advance();
  while (ours.present) {
    cancel.check();
    const int c = theirs.present ? compare_exact_bytes(ours.value.bytes.data(), ours.value.bytes.size(),
                                                       theirs.value.bytes.data(), theirs.value.bytes.size())
                                 : -1;
    if (c < 0) {
      if (out.samples.size() < retention_limit) {
        if (out.samples.size() == out.samples.capacity()) {
          // Within the memory charged above.
          out.samples.reserve(static_cast<std::size_t>(
              std::min<std::uint64_t>(retention_limit, std::max<std::uint64_t>(64, 2 * out.samples.size()))));
        }
        out.samples.push_back(ours.value.row);
      }
      out.missing = saturating_add(out.missing, 1);
      ours.advance();
    } else if (c == 0) {
      ours.advance();
      theirs.advance();
    } else {
      theirs.advance();
    }
  }
  while (theirs.present) {
    cancel.check();
    theirs.advance();
  }
  out.checked = ours.distinct;
  out.reference = theirs.distinct;
  return out;
}

}  // namespace

std::vector<std::uint64_t> bind_reference_key_columns(const CompiledReferenceRule& rule,
                                                      const arrow::Schema& reference_schema,
                                                      const arrow::Schema& compile_schema) {
  if (rule.reference_columns.size() != rule.key_indices.size())
    internal_fault("a reference rule pairs as many reference columns as key columns");
  std::vector<std::uint64_t> out;
  out.reserve(rule.reference_columns.size());
  for (std::size_t k = 0; k < rule.reference_columns.size(); ++k) {
    const std::string& name = rule.reference_columns[k];
    const std::optional<int> index = first_field_index(reference_schema, name);
    if (!index) {
      throw EngineError::contract(
          ErrorCode::MissingColumn,
          "Reference dataset `" + rule.reference + "` has no column `" + name + "` for rule `" + rule.name + "`");
    }
    const arrow::DataType& local = *compile_schema.field(static_cast<int>(rule.key_indices[k]))->type();
    const arrow::DataType& reference = *reference_schema.field(*index)->type();
    if (!key_types_pair(local, reference)) {
      throw EngineError::contract(ErrorCode::ContractTypeMismatch,
                                  "Reference rule `" + rule.name + "` pairs `" + type_display(local) + "` with `" +
                                      type_display(reference) + "` at key position " + std::to_string(k));
    }
    out.push_back(static_cast<std::uint64_t>(*index));
  }
  return out;
}

ReferenceSet finish_reference_set(ExactState&& moved, SpillAreaRef spill) {
  // Owned here: the state and, on failure, its run files go on every way out.
  ExactState state(std::move(moved));
  state.cancel().check();
  spill_exact_run(state);
  compact_exact_runs(state);
  ReferenceSet set;
  set.runs = take_exact_runs(state);
  set.spill = std::move(spill);
  set.account = state.account();
  return set;
}

std::vector<ResolvedReference> scan_reference_datasets(const std::vector<CompiledReferenceRule>& rules,
                                                       BoundDatasets bound, const arrow::Schema& compile_schema,
                                                       const RunContext& run) {
  std::map<std::string, ScannedReference> scans;
  std::vector<ResolvedReference> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    const std::string cache_key = scan_cache_key(rule);
    auto found = scans.find(cache_key);
    if (found != scans.end()) {
      bind_reference_key_columns(rule, *found->second.schema, compile_schema);
    } else {
      RecordBatchReaderPtr reader = bound.take_for_rule(rule.reference, "Reference", rule.name, "references");
      const std::vector<std::uint64_t> key_columns =
          bind_reference_key_columns(rule, *reader->schema(), compile_schema);
      ScannedReference scanned = scan_reference_dataset(rule, std::move(reader), key_columns, run);
      found = scans.emplace(cache_key, std::move(scanned)).first;
    }
    const ScannedReference& scanned = found->second;
    out.push_back(ResolvedReference{rule, scanned.fingerprint_text, scanned.set, scanned.rows});
  }
  if (!bound.empty()) {
    throw EngineError::contract(ErrorCode::ReferenceUnbound,
                                "No reference rule uses the bound dataset(s): " + text::join(bound.names(), ", "));
  }
  return out;
}

ReferenceChecks init_reference_checks(std::vector<ResolvedReference> resolved, const RunContext& run) {
  ReferenceChecks out;
  if (resolved.empty()) return out;
  out.spill = SpillArea::create();
  out.checks.reserve(resolved.size());
  const std::uint64_t buffer_entries = key_buffer_entries(run.limits().max_memory_bytes, resolved.size());
  for (const ResolvedReference& r : resolved) {
    ReferenceCheck check;
    check.rule = r.rule;
    check.state.emplace(new_run_exact_state(ExactValueKind::Bytes, run, out.spill, buffer_entries));
    out.checks.push_back(std::move(check));
  }
  out.resolved = std::move(resolved);
  return out;
}

void update_reference_checks(ReferenceChecks& checks, const arrow::RecordBatch& batch, std::uint64_t row_offset,
                             FindingsCollector& collector) {
  const std::int64_t n = batch.num_rows();
  if (checks.checks.empty() || n == 0) return;
  const auto& columns = batch.column_data();
  for (ReferenceCheck& check : checks.checks) {
    const ReferenceKeyWriter writer(columns, check.rule.key_indices);
    const bool reject_nulls = check.rule.nulls == SkipRejectNulls::Reject;
    insert_encoded_rows(
        *check.state, n, kKeyRowShape, writer,
        RowFates{reject_nulls ? RowFate::Report : RowFate::Skip, RowFate::Insert},
        [row_offset](std::int64_t i) { return row_offset + static_cast<std::uint64_t>(i); },
        [&](std::int64_t i) {
          collector.report("references", "$dataset", row_offset + static_cast<std::uint64_t>(i),
                           [&] { return "Reference rule `" + check.rule.name + "` rejects null keys"; });
        });
  }
}

ReferenceTotals finish_reference_checks(ReferenceChecks&& moved, std::uint64_t retention_limit,
                                        FindingsCollector& collector) {
  // Owned here: states, sets and spill areas go on every way out.
  ReferenceChecks checks(std::move(moved));
  if (checks.checks.size() != checks.resolved.size()) internal_fault("one resolved reference per reference check");
  ReferenceTotals totals;
  totals.results.reserve(checks.checks.size());
  for (std::size_t i = 0; i < checks.checks.size(); ++i) {
    ReferenceCheck& check = checks.checks[i];
    ResolvedReference& resolved = checks.resolved[i];
    KeyComparison compared;
    {
      ExactState state = std::move(*check.state);
      check.state.reset();
      const CancelFlag cancel = state.cancel();
      cancel.check();
      spill_exact_run(state);
      compact_exact_runs(state);
      for (const auto& run : state.runs()) totals.spill_bytes = saturating_add(totals.spill_bytes, run.file_len());
      totals.exact_runs = saturating_add(totals.exact_runs, state.runs().size());
      compared = compare_reference_keys(state, *resolved.set, retention_limit, cancel);
    }  // the local state and its run files are gone here

    const CompiledReferenceRule& rule = check.rule;
    const std::string& column = rule.key_fields.front()->name();
    for (const std::uint64_t row : compared.samples) {
      collector.report("references", column, row, [&] {
        return "Reference rule `" + rule.name + "` found a key absent from `" + rule.reference + "`";
      });
    }
    const std::uint64_t sampled = compared.samples.size();
    collector.count_many(compared.missing > sampled ? compared.missing - sampled : 0);

    ReferenceResult result;
    result.name = rule.name;
    result.reference = rule.reference;
    result.reference_fingerprint = resolved.fingerprint_text;
    result.reference_rows = resolved.rows;
    result.reference_distinct_keys = compared.reference;
    result.checked_distinct_keys = compared.checked;
    result.missing_distinct_keys = compared.missing;
    totals.results.push_back(std::move(result));
    resolved.set.reset();  // its runs go with its last rule
  }
  return totals;
}

std::vector<std::uint64_t> reference_layout_columns(const CompiledPlan& plan) {
  std::vector<std::uint64_t> out;
  for (const auto& rule : plan.references) out.insert(out.end(), rule.key_indices.begin(), rule.key_indices.end());
  return out;
}

}  // namespace cw
