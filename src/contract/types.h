// The column types, once: the contract's 19 primitive type names, the
// closed set of types the kernels handle, and one table that ties each
// primitive to its Arrow type id, its compiled kind, its plan-digest code
// and its names. The reader, the compiler, the kernels' type check, the
// debug texts and the plan digest all look types up here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <arrow/type_fwd.h>

namespace cw {

namespace contract {

// A version 2 column's declared primitive type ("type": "int64").
enum class PrimitiveTypeAst : std::uint8_t {
  Boolean = 0,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Date32,
  Date64,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
};

}  // namespace contract

// The closed set of column types the kernels handle. The numeric values are
// the stable ordinals (the plan digest maps them to codes of its own).
enum class CompiledTypeKind : std::uint8_t {
  Boolean = 0,
  I8 = 1,
  I16 = 2,
  I32 = 3,
  I64 = 4,
  U8 = 5,
  U16 = 6,
  U32 = 7,
  U64 = 8,
  F32 = 9,
  F64 = 10,
  Date32 = 11,
  Date64 = 12,
  Decimal128 = 13,
  Timestamp = 14,
  Utf8 = 15,
  LargeUtf8 = 16,
  Utf8View = 17,
  Binary = 18,
  LargeBinary = 19,
  BinaryView = 20,
  Nested = 21,    // List, FixedSizeList, LargeList, Struct, Map
  NullOnly = 22,  // every other Arrow type, dictionary-encoded columns included
};

// The numeric kinds: the integers of every width and the two floats (not
// Decimal128, whose cells are scaled).
constexpr bool is_numeric_kind(CompiledTypeKind kind) {
  switch (kind) {
    case CompiledTypeKind::I8:
    case CompiledTypeKind::I16:
    case CompiledTypeKind::I32:
    case CompiledTypeKind::I64:
    case CompiledTypeKind::U8:
    case CompiledTypeKind::U16:
    case CompiledTypeKind::U32:
    case CompiledTypeKind::U64:
    case CompiledTypeKind::F32:
    case CompiledTypeKind::F64: return true;
    default: return false;
  }
}

struct PrimitiveType {
  contract::PrimitiveTypeAst ast;
  std::string_view json_name;  // what a contract writes: "int64"
  std::string_view ast_name;   // the syntax tree's debug name: "Int64"
  arrow::Type::type arrow_id;
  CompiledTypeKind kind;
  std::string_view kind_name;  // the compiled type's debug name: "I64"
  std::uint8_t digest_code;    // the kind's code in the compiled-plan digest
};

// In the order of PrimitiveTypeAst; one row a type.
// clang-format off
inline constexpr std::array<PrimitiveType, 19> kPrimitiveTypes = {{
    {contract::PrimitiveTypeAst::Boolean, "boolean", "Boolean", arrow::Type::BOOL, CompiledTypeKind::Boolean, "Boolean", 0},
    {contract::PrimitiveTypeAst::Int8, "int8", "Int8", arrow::Type::INT8, CompiledTypeKind::I8, "I8", 1},
    {contract::PrimitiveTypeAst::Int16, "int16", "Int16", arrow::Type::INT16, CompiledTypeKind::I16, "I16", 2},
    {contract::PrimitiveTypeAst::Int32, "int32", "Int32", arrow::Type::INT32, CompiledTypeKind::I32, "I32", 3},
    {contract::PrimitiveTypeAst::Int64, "int64", "Int64", arrow::Type::INT64, CompiledTypeKind::I64, "I64", 4},
    {contract::PrimitiveTypeAst::Uint8, "uint8", "Uint8", arrow::Type::UINT8, CompiledTypeKind::U8, "U8", 5},
    {contract::PrimitiveTypeAst::Uint16, "uint16", "Uint16", arrow::Type::UINT16, CompiledTypeKind::U16, "U16", 6},
    {contract::PrimitiveTypeAst::Uint32, "uint32", "Uint32", arrow::Type::UINT32, CompiledTypeKind::U32, "U32", 7},
    {contract::PrimitiveTypeAst::Uint64, "uint64", "Uint64", arrow::Type::UINT64, CompiledTypeKind::U64, "U64", 8},
    {contract::PrimitiveTypeAst::Float32, "float32", "Float32", arrow::Type::FLOAT, CompiledTypeKind::F32, "F32", 9},
    {contract::PrimitiveTypeAst::Float64, "float64", "Float64", arrow::Type::DOUBLE, CompiledTypeKind::F64, "F64", 10},
    {contract::PrimitiveTypeAst::Date32, "date32", "Date32", arrow::Type::DATE32, CompiledTypeKind::Date32, "Date32", 11},
    {contract::PrimitiveTypeAst::Date64, "date64", "Date64", arrow::Type::DATE64, CompiledTypeKind::Date64, "Date64", 12},
    {contract::PrimitiveTypeAst::Utf8, "utf8", "Utf8", arrow::Type::STRING, CompiledTypeKind::Utf8, "Utf8", 15},
    {contract::PrimitiveTypeAst::LargeUtf8, "large_utf8", "LargeUtf8", arrow::Type::LARGE_STRING, CompiledTypeKind::LargeUtf8, "LargeUtf8", 16},
    {contract::PrimitiveTypeAst::Utf8View, "utf8_view", "Utf8View", arrow::Type::STRING_VIEW, CompiledTypeKind::Utf8View, "Utf8View", 21},
    {contract::PrimitiveTypeAst::Binary, "binary", "Binary", arrow::Type::BINARY, CompiledTypeKind::Binary, "Binary", 17},
    {contract::PrimitiveTypeAst::LargeBinary, "large_binary", "LargeBinary", arrow::Type::LARGE_BINARY, CompiledTypeKind::LargeBinary, "LargeBinary", 18},
    {contract::PrimitiveTypeAst::BinaryView, "binary_view", "BinaryView", arrow::Type::BINARY_VIEW, CompiledTypeKind::BinaryView, "BinaryView", 22},
}};
// clang-format on

// The compiled kinds that are no primitive: their debug names and codes.
inline constexpr std::uint8_t kDecimal128DigestCode = 13;
inline constexpr std::uint8_t kTimestampDigestCode = 14;
inline constexpr std::uint8_t kNestedDigestCode = 19;
inline constexpr std::uint8_t kNullOnlyDigestCode = 20;

constexpr const PrimitiveType& primitive_type(contract::PrimitiveTypeAst t) {
  return kPrimitiveTypes[static_cast<std::size_t>(t)];
}

// The row of a compiled kind that is a primitive; nullptr for Decimal128,
// Timestamp, Nested and NullOnly.
constexpr const PrimitiveType* primitive_of_kind(CompiledTypeKind kind) {
  for (const PrimitiveType& p : kPrimitiveTypes)
    if (p.kind == kind) return &p;
  return nullptr;
}

// The row whose Arrow type is `id`; nullptr when no primitive has it.
constexpr const PrimitiveType* primitive_of_arrow_id(arrow::Type::type id) {
  for (const PrimitiveType& p : kPrimitiveTypes)
    if (p.arrow_id == id) return &p;
  return nullptr;
}

// The contract's names in PrimitiveTypeAst order, for the record reader.
inline constexpr std::array<std::string_view, 19> kPrimitiveTypeNames = [] {
  std::array<std::string_view, 19> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kPrimitiveTypes[i].json_name;
  return out;
}();

static_assert(
    [] {
      for (std::size_t i = 0; i < kPrimitiveTypes.size(); ++i)
        if (static_cast<std::size_t>(kPrimitiveTypes[i].ast) != i) return false;
      return true;
    }(),
    "the table follows the order of PrimitiveTypeAst");

}  // namespace cw
