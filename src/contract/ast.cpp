/*
 * Turns the enumerations of the contract syntax tree into the names a contract writes, and builds
 * the one-line debug text of a column type. Most names are looked up in the name tables of ast.h
 * by the enumerator's value, so a new enumerator needs a matching table entry in the same
 * position. Primitive type names come from primitive_type, and the timestamp unit debug names from
 * a local table.
 */
#include "contract/ast.h"

#include "json/read.h"
#include "lib/text.h"

namespace cw::contract {
namespace {

// The value must be below N. Each enumerator in ast.h has a table of exactly its enumerator count,
// so the cast index stays in range. data() is terminated because each entry views a string
// literal.
template <class E, std::size_t N>
const char* name_in(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<std::size_t>(value)].data();
}

}  // namespace

const char* contract_version_name(ContractVersion v) { return name_in(kContractVersionNames, v); }

const char* contract_status_name(ContractStatus s) { return name_in(kContractStatusNames, s); }

const char* nan_policy_name(NanPolicy p) { return name_in(kNanPolicyNames, p); }

const char* primitive_type_json_name(PrimitiveTypeAst t) { return primitive_type(t).json_name.data(); }

const char* primitive_type_debug_name(PrimitiveTypeAst t) { return primitive_type(t).ast_name.data(); }

const char* timestamp_unit_json_name(TimestampUnitAst u) { return name_in(kTimestampUnitNames, u); }

const char* timestamp_unit_debug_name(TimestampUnitAst u) {
  // Debug names follow the enumerator order S, Ms, Us, Ns, not the JSON spellings of
  // kTimestampUnitNames.
  static constexpr const char* names[] = {"S", "Ms", "Us", "Ns"};
  return names[static_cast<unsigned>(u)];
}

std::string type_ast_debug_text(const TypeAst& t) {
  if (const auto* p = std::get_if<PrimitiveTypeAst>(&t)) {
    return std::string("Primitive(") + primitive_type_debug_name(*p) + ")";
  }
  // A TypeAst that is not primitive can only be parameterized, so std::get cannot throw here.
  const auto& param = std::get<ParameterizedTypeAst>(t);
  std::string out = "Parameterized(";
  if (const auto* d = std::get_if<Decimal128TypeAst>(&param)) {
    // Precision and scale are widened before to_string so the uint8_t and int8_t print as numbers,
    // not as characters.
    out += "Decimal128 { precision: " + std::to_string(static_cast<unsigned>(d->precision)) +
           ", scale: " + std::to_string(static_cast<int>(d->scale)) + " }";
  } else {
    const auto& ts = std::get<TimestampTypeAst>(param);
    out += "Timestamp { unit: ";
    out += timestamp_unit_debug_name(ts.unit);
    out += ", timezone: ";
    // A present timezone is quoted by text::quoted inside Some(...); an absent one prints None.
    out += ts.timezone ? "Some(" + text::quoted(*ts.timezone) + ")" : std::string("None");
    out += " }";
  }
  out += ")";
  return out;
}

const char* compare_op_name(CompareOp op) { return name_in(kCompareOpNames, op); }

const char* compare_nulls_name(CompareNulls n) { return name_in(kCompareNullsNames, n); }

const char* skip_reject_nulls_name(SkipRejectNulls n) { return name_in(kSkipRejectNullsNames, n); }

const char* monotonic_direction_name(MonotonicDirection d) { return name_in(kMonotonicDirectionNames, d); }

const char* equal_reject_nulls_name(EqualRejectNulls n) { return name_in(kEqualRejectNullsNames, n); }

const char* exclusive_mode_name(ExclusiveMode m) { return name_in(kExclusiveModeNames, m); }

}  // namespace cw::contract
