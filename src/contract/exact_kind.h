// The value kind of the exact state that holds a compiled column's values.
// Every user that builds an exact state for a compiled column takes the
// kind from here.
#pragma once

#include "contract/plan.h"
#include "distinct/value.h"

namespace cw {

constexpr ExactValueKind exact_value_kind_of(CompiledTypeKind type) {
  switch (type) {
    case CompiledTypeKind::I8:
    case CompiledTypeKind::I16:
    case CompiledTypeKind::I32:
    case CompiledTypeKind::I64:
    case CompiledTypeKind::Date32:
    case CompiledTypeKind::Date64:
    case CompiledTypeKind::Timestamp: return ExactValueKind::Signed;
    case CompiledTypeKind::Boolean:
    case CompiledTypeKind::U8:
    case CompiledTypeKind::U16:
    case CompiledTypeKind::U32:
    case CompiledTypeKind::U64: return ExactValueKind::Unsigned;
    case CompiledTypeKind::F32:
    case CompiledTypeKind::F64: return ExactValueKind::Float;
    case CompiledTypeKind::Decimal128:
    case CompiledTypeKind::Utf8:
    case CompiledTypeKind::LargeUtf8:
    case CompiledTypeKind::Utf8View:
    case CompiledTypeKind::Binary:
    case CompiledTypeKind::LargeBinary:
    case CompiledTypeKind::BinaryView:
    case CompiledTypeKind::Nested:
    case CompiledTypeKind::NullOnly: return ExactValueKind::Bytes;
  }
  return ExactValueKind::Bytes;
}

inline ExactValueKind exact_value_kind_of(const CompiledType& type) { return exact_value_kind_of(type.kind); }

}  // namespace cw
