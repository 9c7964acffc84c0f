/*
 * Maps Arrow data types to the plan's compiled types, turns compiled types into debug text, sorts
 * allowed values for hashing, and tests whether a plan holds dataset rules. compiled_type_of and
 * debug_text both try the shared primitive table first and fall back to a switch only for
 * decimals, timestamps, nested and null-only kinds. time_unit_name and debug_text end in
 * internal_fault when given a value outside their closed set.
 */
#include "contract/plan.h"

#include <algorithm>

#include "encoding/type_display.h"
#include "lib/error.h"

namespace cw {

CompiledType compiled_type_of(const arrow::DataType& type) {
  CompiledType out;
  using K = CompiledTypeKind;
  // A kind found in the primitive table needs no other field, so precision, scale and unit keep
  // their defaults, which CompiledType's equality ignores for these kinds.
  if (const PrimitiveType* p = primitive_of_arrow_id(type.id())) {
    out.kind = p->kind;
    return out;
  }
  switch (type.id()) {
    case arrow::Type::DECIMAL128: {
      const auto& dec = static_cast<const arrow::Decimal128Type&>(type);
      // Arrow keeps the scale as 32 bits; the plan, the bounds and the
      // digests carry one signed byte. Refuse rather than wrap.
      if (dec.scale() < -128 || dec.scale() > 127 || dec.precision() < 0 || dec.precision() > 255) {
        throw EngineError::unsupported_type(type_display(type));
      }
      out.kind = K::Decimal128;
      // Both casts are exact after the range check above; a scale of -129, for example, throws
      // instead of wrapping to 127.
      out.precision = static_cast<std::uint8_t>(dec.precision());
      out.scale = static_cast<std::int8_t>(dec.scale());
      break;
    }
    case arrow::Type::TIMESTAMP:
      out.kind = K::Timestamp;
      out.unit = static_cast<const arrow::TimestampType&>(type).unit();
      break;
    case arrow::Type::LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::MAP: out.kind = K::Nested; break;
    // Any type that is neither in the primitive table nor listed in these cases compiles as
    // NullOnly.
    default: out.kind = K::NullOnly; break;
  }
  return out;
}

const char* time_unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  internal_fault("time unit outside Arrow's four units");
}

std::string debug_text(const CompiledType& type) {
  using K = CompiledTypeKind;
  if (const PrimitiveType* p = primitive_of_kind(type.kind)) return std::string(p->kind_name);
  switch (type.kind) {
    case K::Decimal128:
      return "Decimal128 { precision: " + std::to_string(type.precision) + ", scale: " + std::to_string(type.scale) +
             " }";
    case K::Timestamp: return std::string("Timestamp(") + time_unit_name(type.unit) + ")";
    case K::Nested: return "Nested";
    case K::NullOnly: return "NullOnly";
    // Primitive kinds have already returned through the table, so only a kind missing from both
    // the table and these four cases falls through to the fault.
    default: break;
  }
  internal_fault("compiled type outside its closed set");
}

std::string debug_text(const std::optional<CompiledType>& type) {
  if (!type) return "None";
  return "Some(" + debug_text(*type) + ")";
}

std::vector<std::string> AllowedSet::sorted_values() const {
  std::vector<std::string> out(set_.begin(), set_.end());
  // std::string compares as unsigned bytes (char_traits<char>::compare is
  // memcmp-based), shorter first on a common prefix.
  std::sort(out.begin(), out.end());
  return out;
}

// A present row_count rule counts even when every list is empty.
bool plan_has_dataset_rules(const CompiledPlan& plan) {
  return plan.row_count || !plan.null_ratio.empty() || !plan.distinct_count.empty() || !plan.distinct_ratio.empty() ||
         !plan.composite_unique.empty() || !plan.references.empty() || !plan.monotonicity.empty() ||
         !plan.gap_detection.empty() || !plan.mutually_exclusive.empty() || !plan.sum.empty() ||
         !plan.statistics.empty() || !plan.conditional_unique.empty() || !plan.row_count_delta.empty() ||
         !plan.balance_equal.empty() || !plan.dominant_value.empty();
}

}  // namespace cw
