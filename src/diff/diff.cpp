/*
 * Runs a keyed diff of two record batch streams, either with both sides loaded whole or with each
 * side partitioned into spill files and compared pair by pair. run_diff rejects missing streams
 * and empty keys, builds one RunContext whose root account serves whichever path runs, and lets
 * diff_runs_in_memory choose the path. Both paths read the before side, then the after side, and
 * check that the schemas match only once both are read. Events then go to a DiffSink, whose finish
 * gets metrics taken from the root account, the temp reservation and the sink.
 * diff_summary_to_value turns the result into a JSON object.
 */
#include "diff/diff.h"

#include <algorithm>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "diff/compare.h"
#include "diff/partition.h"
#include "diff/row.h"
#include "lib/error.h"
#include "lib/run_context.h"
#include "lib/saturating.h"
#include "lib/spill_area.h"

namespace cw {
namespace {

// Fixed error texts of this file.
EngineError err_diff_schema_too_wide() { return EngineError::corrupt_data("Diff schema exceeds u32 columns"); }

// The size test short-circuits the field-by-field comparison. Any difference throws SchemaMismatch
// before a sink exists, so mismatched inputs give no events.
void check_schemas_match(const std::vector<SchemaFieldSummary>& before, const std::vector<SchemaFieldSummary>& after) {
  if (before.size() != after.size() || !schema_summaries_equal(before, after)) {
    throw EngineError::schema_mismatch("normalize columns before row-level diff");
  }
}

// Both peaks come from the leaf of the root chain, so they cover every child account charged
// during the run. `partitions` is 0 in memory and kDiffPartitions when spilled.
DiffMetrics metrics_now(const AccountChain& root, const ChunkedReservation& temp, const DiffSink& sink,
                        std::uint64_t partitions) {
  DiffMetrics m;
  m.partitions = partitions;
  m.temp_bytes = temp.used();
  m.peak_memory_bytes = root.leaf().memory_peak();
  m.peak_temp_bytes = root.leaf().temp_peak();
  m.output_records = sink.output_records();
  return m;
}

DiffSummary diff_in_memory(RecordBatchReaderPtr before, RecordBatchReaderPtr after, std::vector<std::string> keys,
                           const DiffOptions& options, const RunContext& run) {
  // The hints chose this mode and size nothing: the key map grows with the
  // keys it is given, charged as it grows.
  LoadedDiffSide b = load_before_side(std::move(before), keys, run);
  // load_after_side marks met rows in `b` and adds after-only keys to its map, so `b` stays
  // non-const and must be loaded first.
  const LoadedDiffSide a = load_after_side(std::move(after), keys, run, b);
  check_schemas_match(b.summary, a.summary);
  const std::vector<std::string> columns = summary_column_names(b.summary);
  ChunkedReservation temp(run.chain);
  DiffSink sink(std::move(keys), b.rows, a.rows, run.limits().max_samples, options.output, run.chain);
  emit_loaded_diff(b, a, columns, sink, temp, run);
  return sink.finish(metrics_now(run.chain, temp, sink, 0));
}

DiffSummary diff_spilled(RecordBatchReaderPtr before, RecordBatchReaderPtr after, std::vector<std::string> keys,
                         const DiffOptions& options, const RunContext& run) {
  // Everything in it goes with it, on success and on failure alike.
  const SpillAreaRef area = SpillArea::create();
  ChunkedReservation temp(run.chain);
  // Both sides partition into the same spill area and are charged to the same temp reservation,
  // before side first.
  const SidePartitions b = partition_diff_side(std::move(before), keys, *area, run, temp);
  const SidePartitions a = partition_diff_side(std::move(after), keys, *area, run, temp);
  check_schemas_match(b.summary, a.summary);
  const std::vector<std::string> columns = summary_column_names(b.summary);
  DiffSink sink(std::move(keys), b.rows, a.rows, run.limits().max_samples, options.output, run.chain);
  const std::uint64_t max_record_bytes = diff_max_record_bytes(run.limits());
  // Checked before the narrowing cast below, so a count above UINT32_MAX throws CorruptData
  // instead of wrapping.
  if (columns.size() > UINT32_MAX) throw err_diff_schema_too_wide();
  const auto column_count = static_cast<std::uint32_t>(columns.size());
  // Only partition numbers present on both sides are compared.
  const std::size_t pairs = std::min(b.paths.size(), a.paths.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    // Cancellation is polled before each pair, so a cancel stops the run before the next pair's
    // files are opened.
    run.cancel.check();
    diff_partition_pair(b.paths[k], a.paths[k], b.schema_digest, max_record_bytes, column_count, columns, run, temp,
                        sink);
  }
  return sink.finish(metrics_now(run.chain, temp, sink, kDiffPartitions));
}

json::Value string_array(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const std::string& t : texts) out.push(json::Value::string(t));
  return out;
}

}  // namespace

// Matches exact bytes only, so "Auto" or " auto" throws InvalidContract.
SpillPolicy parse_spill_policy(std::string_view text) {
  if (text == "auto") return SpillPolicy::Auto;
  if (text == "never") return SpillPolicy::Never;
  throw EngineError::invalid_contract("Unsupported spill policy `" + std::string(text) +
                                      "`; expected `auto` or `never`");
}

DiffOutputFormat parse_diff_output_format(std::string_view text) {
  if (text == "jsonl") return DiffOutputFormat::JsonLines;
  // "arrow" and "ipc" are two names for the same ArrowIpc format.
  if (text == "arrow" || text == "ipc") return DiffOutputFormat::ArrowIpc;
  throw EngineError::invalid_contract("Unsupported diff output format `" + std::string(text) +
                                      "`; expected jsonl or arrow");
}

bool diff_runs_in_memory(const DiffOptions& options, std::uint64_t columns) {
  if (options.spill == SpillPolicy::Never) return true;
  // Under Auto, a missing row-count or byte hint always means spilling.
  if (!options.row_count_hints || !options.input_bytes_hint) return false;
  // Example: 10 columns give 10*32+256 = 576 bytes per row, and 1000+2000 rows give 1,728,000.
  // With an input hint of 1,000,000, need = 2,000,000+1,728,000 = 3,728,000. A 4,000,000
  // max_memory_bytes gives a budget of 3,000,000, so this run spills.
  const std::uint64_t per_row = saturating_add(saturating_mul(columns, 32), 256);
  const std::uint64_t rows = saturating_add(options.row_count_hints->first, options.row_count_hints->second);
  const std::uint64_t need =
      saturating_add(saturating_mul(*options.input_bytes_hint, 2), saturating_mul(rows, per_row));
  // The multiply saturates before the divide, so the budget never exceeds UINT64_MAX/4. A
  // saturated `need` therefore never fits.
  const std::uint64_t budget = saturating_mul(options.limits.max_memory_bytes, 3) / 4;
  return need <= budget;
}

DiffSummary run_diff(RecordBatchReaderPtr before, RecordBatchReaderPtr after, std::vector<std::string> keys,
                     const DiffOptions& options) {
  // Null readers are an internal fault. Empty keys are the caller's error and throw NoKeyColumns.
  if (!before || !after) internal_fault("diff without both streams");
  if (keys.empty()) throw EngineError::no_key_columns();
  // Checked once before either stream is read.
  options.cancel.check();
  // The wider of the two schemas feeds only the memory estimate. The schemas are compared for
  // equality later.
  const auto columns =
      static_cast<std::uint64_t>(std::max(before->schema()->num_fields(), after->schema()->num_fields()));
  // The root account is the call's, whichever mode runs; the row-count
  // hints choose the mode and size nothing.
  const RunContext run{new_root_account(options.limits), options.cancel, std::nullopt,
                       options.spill == SpillPolicy::Never};
  if (diff_runs_in_memory(options, columns)) {
    return diff_in_memory(std::move(before), std::move(after), std::move(keys), options, run);
  }
  return diff_spilled(std::move(before), std::move(after), std::move(keys), options, run);
}

// Keys are set in alphabetical order. The changed samples keep the order the sink holds them in.
json::Value diff_summary_to_value(const DiffSummary& s) {
  json::Value out = json::Value::object();
  out.set("added_count", json::Value::number(s.added_count));
  out.set("added_keys", string_array(s.added_keys));
  out.set("after_rows", json::Value::number(s.after_rows));
  out.set("before_rows", json::Value::number(s.before_rows));
  json::Value changed = json::Value::array();
  for (const ChangedSample& c : s.changed) {
    json::Value entry = json::Value::object();
    entry.set("columns", string_array(c.columns));
    entry.set("key", json::Value::string(c.key));
    changed.push(std::move(entry));
  }
  out.set("changed", std::move(changed));
  out.set("changed_count", json::Value::number(s.changed_count));
  out.set("keys", string_array(s.keys));
  json::Value metrics = json::Value::object();
  metrics.set("output_records", json::Value::number(s.metrics.output_records));
  metrics.set("partitions", json::Value::number(s.metrics.partitions));
  metrics.set("peak_memory_bytes", json::Value::number(s.metrics.peak_memory_bytes));
  metrics.set("peak_temp_bytes", json::Value::number(s.metrics.peak_temp_bytes));
  metrics.set("temp_bytes", json::Value::number(s.metrics.temp_bytes));
  out.set("metrics", std::move(metrics));
  out.set("removed_count", json::Value::number(s.removed_count));
  out.set("removed_keys", string_array(s.removed_keys));
  out.set("truncated", json::Value::boolean(s.truncated));
  return out;
}

}  // namespace cw
