// Reading contract documents into their syntax tree (contract/ast.h).
//
// parse_contract_document is the one entry: it parses the text, dispatches on
// "version", runs the document checks of that version and the strict record
// readers, and throws the first fault as cw::EngineError (Contract variant,
// with its code, message and, for document-level faults, a JSON path).
//
// The record readers below throw cw::json::ReaderError; only the document
// readers turn those into contract errors.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/ast.h"
#include "json/read.h"
#include "json/value.h"
#include "lib/error.h"

namespace cw::contract {

// Text -> document of its version, or throws EngineError::contract(...).
ContractDocument parse_contract_document(std::string_view contract_json);

// The text parser alone, its failure reported as the contract error
// "Invalid contract JSON: ...".
json::Value parse_contract_json(std::string_view contract_json);

// The same from an already parsed document value (everything after the
// text parser: version dispatch, checks, readers).
ContractDocument parse_contract_value(const json::Value& document);

// A version 2 document value -> ContractAstV2, or throws EngineError.
ContractAstV2 parse_contract_v2(const json::Value& document);

// Document checks (throw EngineError); `allowed` is sorted.
void check_contract_fields_v1(const json::Value& object, std::span<const std::string_view> allowed,
                              std::string_view base);
void check_contract_fields_v2(const json::Value& object, std::span<const std::string_view> allowed,
                              std::string_view base);
void check_ratio_range(const RatioRangeAst& range, std::string_view base);
EngineError column_rules_not_object_error(std::string path, std::string_view name);
EngineError contract_invalid_json_error(std::string message, std::optional<std::string> path);

// Record readers (throw json::ReaderError).
ContractAst read_contract_ast(const json::Value& v);
ContractAstV2 read_contract_ast_v2(const json::Value& v);
std::map<std::string, RuleAst> read_column_rules_v1(const json::Value& v);
std::map<std::string, RuleAstV2> read_column_rules_v2(const json::Value& v);
RuleAst read_rule_ast(const json::Value& v);
RuleAstV2 read_rule_ast_v2(const json::Value& v);

// Column types.
// The expected text of a type value that is no primitive name and no type
// object either.
inline constexpr std::string_view kParameterizedTypeExpect = "internally tagged enum ParameterizedTypeAst";
TypeAst read_type_ast(const json::Value& v);
PrimitiveTypeAst read_primitive_type_ast(std::string_view name);
// The tag of a type object: 0 for "decimal128", 1 for "timestamp" (strings only).
std::size_t read_type_tag_from_value(const json::Value& v);
// The members of a type object after its tag: the array form's remaining
// elements, or the object form's other members in byte order of their names.
using TypeMemberSeq = std::vector<json::Captured>;
using TypeMemberPairs = std::vector<std::pair<std::string, json::Captured>>;
Decimal128TypeAst read_decimal128_members(const TypeMemberSeq& members);
Decimal128TypeAst read_decimal128_members(const TypeMemberPairs& members);
TimestampTypeAst read_timestamp_members(const TypeMemberSeq& members);
TimestampTypeAst read_timestamp_members(const TypeMemberPairs& members);

// Bounds and NaN policy (null gives nullopt).
std::optional<BoundAst> read_optional_bound(const json::Value& v);
std::optional<NanPolicy> read_optional_nan_policy(const json::Value& v);

// Row rules.
std::vector<RowRuleAst> read_row_rules(const json::Value& v);
RowRuleAst read_row_rule(const json::Value& v);
CompareAst read_compare_ast(const json::Value& v);
OperandAst read_operand_ast(const json::Value& v);
AssertionAst read_assertion_ast(const json::Value& v);

// Provenance.
std::optional<SuggestedFromAst> read_optional_suggested_from(const json::Value& v);

// Dataset rules.
DatasetRulesAst read_dataset_rules(const json::Value& v);
CountRangeAst read_count_range(const json::Value& v);
RatioRangeAst read_ratio_range(const json::Value& v);
std::map<std::string, CountRangeAst> read_count_range_map(const json::Value& v);
std::map<std::string, RatioRangeAst> read_ratio_range_map(const json::Value& v);
std::vector<StatisticAst> read_statistic_rules(const json::Value& v);
std::vector<SumAst> read_sum_rules(const json::Value& v);
std::vector<ReferenceAst> read_reference_rules(const json::Value& v);
std::vector<MonotonicityAst> read_monotonicity_rules(const json::Value& v);
std::vector<GapDetectionAst> read_gap_detection_rules(const json::Value& v);
std::vector<CompositeUniqueAst> read_composite_unique_rules(const json::Value& v);
std::vector<ConditionalUniqueAst> read_conditional_unique_rules(const json::Value& v);
std::vector<MutuallyExclusiveAst> read_mutually_exclusive_rules(const json::Value& v);
std::vector<BalanceEqualAst> read_balance_equal_rules(const json::Value& v);
std::vector<DominantValueAst> read_dominant_value_rules(const json::Value& v);
std::vector<RowCountDeltaAst> read_row_count_delta_rules(const json::Value& v);

}  // namespace cw::contract
