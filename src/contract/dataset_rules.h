// Dataset rules of version 2 contracts: the one table of their kinds, and
// their compilation against the input's schema.
//
// Every kind has one row here: the member it is written under in
// "dataset_rules", where the record form of that member list puts it, how
// it is read into the syntax tree, how it is compiled into the plan's list
// and how that list is hashed into the plan digest. The rows are in the
// order the kinds are compiled and hashed; the run-time side (states,
// per-batch order, final order) keys its own rows by the same ids
// (execution/dataset_state.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/ast.h"
#include "contract/plan.h"
#include "json/read.h"
#include "json/value.h"
#include "lib/digest.h"

namespace cw {

enum class DatasetRuleKindId : std::uint8_t {
  RowCount = 0,
  NullRatio,
  DistinctCount,
  DistinctRatio,
  CompositeUnique,
  References,
  Monotonicity,
  GapDetection,
  MutuallyExclusive,
  Sum,
  Mean,
  StdDev,
  ConditionalUnique,
  RowCountDelta,
  BalanceEqual,
  DominantValue,
};
inline constexpr std::size_t kDatasetRuleKindCount = 16;

struct DatasetRuleKind {
  DatasetRuleKindId id;
  // The member under "dataset_rules"; also the rule text of the kind's
  // findings.
  std::string_view member;
  // The member's position in the record form of "dataset_rules" (the
  // array form lists the members in this order).
  std::uint8_t document_position;
  json::Presence presence;
  // Reads the member's value into the syntax tree (throws json::ReaderError).
  void (*read)(const json::Value& value, contract::DatasetRulesAst& out);
  // Compiles the member into the plan (throws EngineError::contract); null
  // when another row compiles it with its own list (std_dev with mean).
  void (*compile)(const contract::DatasetRulesAst& rules, const arrow::Schema& schema, CompiledPlan& plan);
  // Feeds the plan's list to the plan digest; null likewise.
  void (*hash)(Blake3& h, const CompiledPlan& plan);
};

// The rows, in compile and digest order; row i has id i.
std::span<const DatasetRuleKind> dataset_rule_kinds();
const DatasetRuleKind& dataset_rule_kind(DatasetRuleKindId id);

// Compiles every kind of `rules` into `plan`, kind after kind in table
// order; the first error ends it.
void compile_dataset_rules(const contract::DatasetRulesAst& rules, const arrow::Schema& schema, CompiledPlan& plan);

// Feeds the row count and every dataset-rule list of a version 2 plan to
// the plan digest.
void hash_dataset_rules(Blake3& h, const CompiledPlan& plan);

// A signed 128-bit decimal: an optional sign and one or more ASCII digits,
// nothing else; nullopt outside the range or for any other text.
std::optional<__int128> parse_integer_total_bound(std::string_view text);

}  // namespace cw
