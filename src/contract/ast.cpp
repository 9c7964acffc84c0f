#include "contract/ast.h"


#include "json/read.h"
#include "json/write.h"

namespace cw::contract {
namespace {

constexpr const char* kPrimitiveJsonNames[kPrimitiveTypeCount] = {
    "boolean", "int8",    "int16",  "int32", "int64",      "uint8",     "uint16",
    "uint32",  "uint64",  "float32", "float64", "date32",  "date64",    "utf8",
    "large_utf8", "utf8_view", "binary", "large_binary", "binary_view",
};

constexpr const char* kPrimitiveDebugNames[kPrimitiveTypeCount] = {
    "Boolean", "Int8",    "Int16",   "Int32",  "Int64",     "Uint8",    "Uint16",
    "Uint32",  "Uint64",  "Float32", "Float64", "Date32",   "Date64",   "Utf8",
    "LargeUtf8", "Utf8View", "Binary", "LargeBinary", "BinaryView",
};

bool ascii_identifier(std::string_view key) {
  if (key.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

const char* contract_version_name(ContractVersion v) {
  return v == ContractVersion::V1 ? "corbelwick.contract.v1" : "corbelwick.contract.v2";
}

const char* contract_status_name(ContractStatus s) {
  return s == ContractStatus::Active ? "active" : "draft";
}

const char* nan_policy_name(NanPolicy p) { return p == NanPolicy::Reject ? "reject" : "allow"; }

const char* primitive_type_json_name(PrimitiveTypeAst t) {
  return kPrimitiveJsonNames[static_cast<unsigned>(t)];
}

const char* primitive_type_debug_name(PrimitiveTypeAst t) {
  return kPrimitiveDebugNames[static_cast<unsigned>(t)];
}

const char* timestamp_unit_json_name(TimestampUnitAst u) {
  static constexpr const char* names[] = {"s", "ms", "us", "ns"};
  return names[static_cast<unsigned>(u)];
}

const char* timestamp_unit_debug_name(TimestampUnitAst u) {
  static constexpr const char* names[] = {"S", "Ms", "Us", "Ns"};
  return names[static_cast<unsigned>(u)];
}

std::string type_ast_debug_text(const TypeAst& t) {
  if (const auto* p = std::get_if<PrimitiveTypeAst>(&t)) {
    return std::string("Primitive(") + primitive_type_debug_name(*p) + ")";
  }
  const auto& param = std::get<ParameterizedTypeAst>(t);
  std::string out = "Parameterized(";
  if (const auto* d = std::get_if<Decimal128TypeAst>(&param)) {
    out += "Decimal128 { precision: " + std::to_string(static_cast<unsigned>(d->precision)) +
           ", scale: " + std::to_string(static_cast<int>(d->scale)) + " }";
  } else {
    const auto& ts = std::get<TimestampTypeAst>(param);
    out += "Timestamp { unit: ";
    out += timestamp_unit_debug_name(ts.unit);
    out += ", timezone: ";
    out += ts.timezone ? "Some(" + json::quoted(*ts.timezone) + ")" : std::string("None");
    out += " }";
  }
  out += ")";
  return out;
}

const char* compare_op_name(CompareOp op) {
  static constexpr const char* names[] = {"eq", "ne", "lt", "lte", "gt", "gte"};
  return names[static_cast<unsigned>(op)];
}

const char* compare_nulls_name(CompareNulls n) {
  static constexpr const char* names[] = {"skip", "fail", "equal"};
  return names[static_cast<unsigned>(n)];
}

const char* skip_reject_nulls_name(SkipRejectNulls n) {
  return n == SkipRejectNulls::Skip ? "skip" : "reject";
}

const char* monotonic_direction_name(MonotonicDirection d) {
  static constexpr const char* names[] = {"increasing", "strictly_increasing", "decreasing",
                                          "strictly_decreasing"};
  return names[static_cast<unsigned>(d)];
}

const char* equal_reject_nulls_name(EqualRejectNulls n) {
  return n == EqualRejectNulls::Equal ? "equal" : "reject";
}

const char* exclusive_mode_name(ExclusiveMode m) {
  return m == ExclusiveMode::AtMostOne ? "at_most_one" : "exactly_one";
}

std::string join_json_path(std::string_view base, std::string_view key) {
  std::string out(base);
  if (ascii_identifier(key)) {
    out += '.';
    out += key;
    return out;
  }
  // Bracket form: the name as a JSON string.
  out += '[';
  json::write_string(out, key);
  out += ']';
  return out;
}

}  // namespace cw::contract
