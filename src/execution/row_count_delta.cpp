/*
 * Counts the rows of each dataset that row_count_delta rules compare against, then tests each
 * rule's relative change of the validated row count against that count. Resolution takes each
 * named dataset out of the bindings once and reads it to its end. Evaluation only looks up the
 * stored counts, so resolution must run first.
 */
#include "execution/row_count_delta.h"

#include <memory>

#include <arrow/record_batch.h>

#include "encoding/checked_batches.h"
#include "lib/arrow_util.h"
#include "lib/error.h"
#include "lib/saturating.h"
#include "lib/text.h"

namespace cw {

BoundRowCounts resolve_row_count_datasets(const std::vector<CompiledRowCountDeltaRule>& rules, BoundDatasets& bound,
                                          const RunContext& run) {
  BoundRowCounts counts;
  for (const auto& rule : rules) {
    // Rules that share a reference take and read the dataset only for the first of them; it has
    // already been taken out of the bindings by then.
    if (counts.count(rule.against_reference) != 0) continue;
    RecordBatchReaderPtr reader =
        bound.take_for_rule(rule.against_reference, "Row count", rule.name, "row_count_delta");
    std::uint64_t total = 0;
    while (const auto batch = pull_batch(*reader, &run.cancel, CancelPoll::EveryRead))
      total = saturating_add(total, static_cast<std::uint64_t>(batch->num_rows()));
    // Drops the reader before the next dataset is taken.
    reader.reset();
    counts.emplace(rule.against_reference, total);
  }
  return counts;
}

void evaluate_row_count_delta(const std::vector<CompiledRowCountDeltaRule>& rules, std::uint64_t rows,
                              const BoundRowCounts& counts, FindingsCollector& collector) {
  for (const auto& rule : rules) {
    const auto it = counts.find(rule.against_reference);
    if (it == counts.end()) internal_fault("every row_count_delta dataset is counted before the batches");
    const std::uint64_t bound_rows = it->second;
    // A count of zero would be a division by zero, so it is reported as a finding of its own.
    if (bound_rows == 0) {
      collector.report("row_count_delta", "$dataset", std::nullopt, [&] {
        return "Rule `" + rule.name + "` compares against `" + rule.against_reference + "`, which has no rows";
      });
      continue;
    }
    const double bound_f = static_cast<double>(bound_rows);
    // Relative change: 90 rows against 100 gives -0.1, which with a min_ratio of -0.05 is below
    // the minimum. The minimum is tested first, and at most one clause is reported.
    const double change = (static_cast<double>(rows) - bound_f) / bound_f;
    std::string clause;
    if (rule.min_ratio && change < *rule.min_ratio)
      clause = "below the minimum " + text::format_f64_plain(*rule.min_ratio);
    else if (rule.max_ratio && change > *rule.max_ratio)
      clause = "above the maximum " + text::format_f64_plain(*rule.max_ratio);
    if (clause.empty()) continue;
    collector.report("row_count_delta", "$dataset", std::nullopt, [&] {
      return "Rule `" + rule.name + "` moved " + text::format_f64_plain(change) + " against `" +
             rule.against_reference + "` (" + std::to_string(rows) + " rows against " + std::to_string(bound_rows) +
             "), which is " + clause;
    });
  }
}

}  // namespace cw
