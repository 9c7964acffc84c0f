// The schema digest ("cw-schema-v1:") and the compiled-plan digest
// ("cw-plan-v1:" / "cw-plan-v2:") of a compiled plan. Both are recorded in
// reports and evidence and recomputed later, so every byte fed below is
// fixed: integers little-endian, texts as u64 length + UTF-8 bytes, optional
// values behind a 0x00/0x01 byte, tags as ASCII plus one zero byte.
#pragma once

#include <optional>
#include <string>

#include "contract/plan.h"
#include "lib/digest.h"

namespace cw {

// Throw the EngineError::unsupported_type of the V2 schema digest when a
// schema field has a type without a V2 type code.
std::string compute_schema_digest(const CompiledPlan& plan);
std::string compute_compiled_plan_digest(const CompiledPlan& plan);

// The plan digest over an already computed V2 schema digest.
std::string compiled_plan_digest_with_schema(const CompiledPlan& plan, const Digest32& schema_digest);

// The numbers of the walk: integers in two's complement, floats as their
// IEEE 754 bits, both little-endian.
void put_i128(Blake3& h, __int128 v);
void put_f64(Blake3& h, double v);
// An optional element: a 0x00 byte when it is absent, else 0x01 and the
// element as put(h, element) feeds it.
template <class T, class Put>
void put_optional(Blake3& h, const std::optional<T>& v, Put&& put) {
  if (!v) {
    h.update_byte(0);
    return;
  }
  h.update_byte(1);
  put(h, *v);
}
inline void put_optional_f64(Blake3& h, const std::optional<double>& v) { put_optional(h, v, put_f64); }

// Element encodings of the plan walk; each feeds one element.
void hash_compiled_type(Blake3& h, const CompiledType& type);
void hash_optional_bound(Blake3& h, const std::optional<CompiledBound>& bound);
void hash_column_rules(Blake3& h, const CompiledColumnRules& rules);
void hash_operand(Blake3& h, const CompiledOperand& operand);
void hash_comparison(Blake3& h, const CompiledComparison& comparison);
void hash_count_range(Blake3& h, const std::optional<std::uint64_t>& exact, const std::optional<std::uint64_t>& min,
                      const std::optional<std::uint64_t>& max);

}  // namespace cw
