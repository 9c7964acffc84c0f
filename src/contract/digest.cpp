/*
 * Computes the plan digest as one Blake3 hash over the version tag, the schema digest, the
 * findings cap and each compiled column with its type and rules. Version 2 plans then add their
 * row rules and, through hash_dataset_rules, their dataset rules. Each value goes in as
 * little-endian integers, raw float bits, single bytes or framed text.
 * compute_compiled_plan_digest takes the schema digest from the plan's own schema and returns the
 * hex hash behind the version's plan prefix, while compute_schema_digest renders that schema
 * digest as text on its own.
 */
#include "contract/digest.h"

#include <cstring>

#include "contract/dataset_rules.h"
#include "encoding/v2.h"
#include "lib/error.h"
#include "lib/digest_tags.h"

namespace cw {
namespace {

// The cast keeps the two's-complement bits, so -1 is fed as eight 0xFF bytes.
void put_i64(Blake3& h, std::int64_t v) { h.update_u64_le(static_cast<std::uint64_t>(v)); }

// The bit pattern is hashed, not the value, so 0.0 and -0.0 give different digests.
void put_f32(Blake3& h, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  h.update_u32_le(bits);
}

void put_optional_u64(Blake3& h, const std::optional<std::uint64_t>& v) {
  put_optional(h, v, [](Blake3& to, std::uint64_t n) { to.update_u64_le(n); });
}

void hash_bound(Blake3& h, const CompiledBound& b) {
  // The kind byte comes first, so bounds of different kinds whose payload bits match still hash
  // apart.
  h.update_byte(static_cast<std::uint8_t>(b.kind));
  switch (b.kind) {
    case BoundKind::Int: put_i64(h, b.int_value); break;
    case BoundKind::UInt: h.update_u64_le(b.uint_value); break;
    case BoundKind::Float32: put_f32(h, b.f32); break;
    case BoundKind::Float64: put_f64(h, b.f64); break;
    case BoundKind::Decimal128:
      h.update_byte(static_cast<std::uint8_t>(b.scale));
      put_i128(h, b.decimal);
      break;
    case BoundKind::Timestamp:
      put_i64(h, b.int_value);
      h.update_framed(time_unit_name(b.unit));
      break;
  }
}

// Plan-digest codes of the column types.
std::uint8_t type_code(CompiledTypeKind kind) {
  using K = CompiledTypeKind;
  // Primitive kinds take their code from the primitive table; only the four kinds below fall
  // through to the switch, and any other value is an internal fault.
  if (const PrimitiveType* p = primitive_of_kind(kind)) return p->digest_code;
  switch (kind) {
    case K::Decimal128: return kDecimal128DigestCode;
    case K::Timestamp: return kTimestampDigestCode;
    case K::Nested: return kNestedDigestCode;
    case K::NullOnly: return kNullOnlyDigestCode;
    default: break;
  }
  internal_fault("compiled type outside its closed set");
}

}  // namespace

void hash_compiled_type(Blake3& h, const CompiledType& type) {
  h.update_byte(type_code(type.kind));
  // Only decimals and timestamps carry parameters after the code byte: precision then scale, or
  // the unit's name.
  if (type.kind == CompiledTypeKind::Decimal128) {
    h.update_byte(type.precision);
    h.update_byte(static_cast<std::uint8_t>(type.scale));
  } else if (type.kind == CompiledTypeKind::Timestamp) {
    h.update_framed(time_unit_name(type.unit));
  }
}

void put_i128(Blake3& h, __int128 v) {
  // The low 64 bits go first, then the high 64, giving 16 bytes; for example, -1 is fed as sixteen
  // 0xFF bytes.
  const auto u = static_cast<unsigned __int128>(v);
  h.update_u64_le(static_cast<std::uint64_t>(u));
  h.update_u64_le(static_cast<std::uint64_t>(u >> 64));
}

void put_f64(Blake3& h, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  h.update_u64_le(bits);
}

void hash_optional_bound(Blake3& h, const std::optional<CompiledBound>& bound) { put_optional(h, bound, hash_bound); }

void hash_column_rules(Blake3& h, const CompiledColumnRules& r) {
  h.update_byte(r.required ? 1 : 0);
  h.update_byte(r.not_null ? 1 : 0);
  h.update_byte(r.unique ? 1 : 0);
  h.update_byte(r.nan_guarded ? 1 : 0);
  h.update_byte(r.nan_allowed ? 1 : 0);
  hash_optional_bound(h, r.min);
  hash_optional_bound(h, r.max);
  // A presence byte of 1 or 0 comes before each optional member, so an absent pattern can't be
  // confused with the bytes of the member after it.
  if (r.pattern) {
    h.update_byte(1);
    h.update_framed(r.pattern->source);
  } else {
    h.update_byte(0);
  }
  if (r.allowed) {
    h.update_byte(1);
    // Values are hashed in sorted order behind their count, so the same set always gives the same
    // bytes.
    const auto values = r.allowed->sorted_values();
    h.update_u64_le(values.size());
    for (const auto& v : values) h.update_framed(v);
  } else {
    h.update_byte(0);
  }
  // The length block, with its own tag, is written only when at least one limit is set, so a
  // column with neither limit adds no bytes here.
  if (r.min_length || r.max_length) {
    h.update_tag(tags::kCompiledPlanLengthV1);
    put_optional_u64(h, r.min_length);
    put_optional_u64(h, r.max_length);
  }
}

void hash_operand(Blake3& h, const CompiledOperand& operand) {
  // A column operand is marked 0 and fed as index, name and type; a literal is marked 1 and fed as
  // kind byte and value.
  if (operand.is_column()) {
    h.update_byte(0);
    h.update_u64_le(operand.index);
    h.update_framed(operand.field->name());
    hash_compiled_type(h, operand.column_type);
    return;
  }
  h.update_byte(1);
  const CompiledLiteral& lit = operand.literal;
  h.update_byte(static_cast<std::uint8_t>(lit.kind));
  switch (lit.kind) {
    case CompiledLiteral::Kind::Bool: h.update_byte(lit.bool_value ? 1 : 0); break;
    case CompiledLiteral::Kind::Int: put_i64(h, lit.int_value); break;
    case CompiledLiteral::Kind::UInt: h.update_u64_le(lit.uint_value); break;
    case CompiledLiteral::Kind::Float: put_f64(h, lit.float_value); break;
    case CompiledLiteral::Kind::Utf8: h.update_framed(lit.text); break;
  }
}

void hash_comparison(Blake3& h, const CompiledComparison& c) {
  hash_operand(h, c.left);
  h.update_byte(static_cast<std::uint8_t>(c.op));
  h.update_byte(static_cast<std::uint8_t>(c.nulls));
  hash_operand(h, c.right);
}

void hash_count_range(Blake3& h, const std::optional<std::uint64_t>& exact, const std::optional<std::uint64_t>& min,
                      const std::optional<std::uint64_t>& max) {
  put_optional_u64(h, exact);
  put_optional_u64(h, min);
  put_optional_u64(h, max);
}

std::string compiled_plan_digest_with_schema(const CompiledPlan& plan, const Digest32& schema_digest) {
  Blake3 h;
  // The tag separates the two versions; a version 1 plan hashes only the columns after the header.
  h.update_tag(plan.is_v2 ? tags::kCompiledPlanV2 : tags::kCompiledPlanV1);
  h.update(schema_digest.data(), schema_digest.size());
  h.update_u64_le(plan.max_findings);
  for (const auto& col : plan.columns) {
    h.update_u64_le(col.index);
    h.update_framed(col.field->name());
    hash_compiled_type(h, col.column_type);
    hash_column_rules(h, col.rules);
  }
  if (plan.is_v2) {
    // The count comes before the rules, and a conditional rule adds its assertion column's index,
    // name and rules after the comparison.
    h.update_u64_le(plan.row_rules.size());
    for (const auto& rule : plan.row_rules) {
      h.update_framed(rule.name);
      h.update_byte(static_cast<std::uint8_t>(rule.tag));  // Compare 0, Conditional 1
      hash_comparison(h, rule.comparison);
      if (rule.tag == CompiledRowRule::Tag::Conditional) {
        h.update_u64_le(rule.assertion_index);
        h.update_framed(rule.assertion_field->name());
        hash_column_rules(h, rule.assertion);
      }
    }
    hash_dataset_rules(h, plan);
  }
  const Digest32 out = h.finalize();
  return std::string(plan.is_v2 ? tags::kPlanV2Prefix : tags::kPlanV1Prefix) + to_hex(out);
}

std::string compute_schema_digest(const CompiledPlan& plan) {
  const Digest32 schema = schema_digest_v2(*plan.schema);
  // The 32 raw digest bytes are viewed as text without copying, and the result is then tagged and
  // prefixed as a schema digest.
  const std::string_view body(reinterpret_cast<const char*>(schema.data()), schema.size());
  return digest_text(tags::kSchemaDigestPrefix, tags::kSchemaV1, body);
}

std::string compute_compiled_plan_digest(const CompiledPlan& plan) {
  return compiled_plan_digest_with_schema(plan, schema_digest_v2(*plan.schema));
}

}  // namespace cw
