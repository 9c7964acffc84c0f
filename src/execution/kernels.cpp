/*
 * Dispatches the column-rule kernels and the valid-value count to one of three SIMD builds, picked
 * once at load. Also holds the helpers around them: the type match each kernel call checks first,
 * a UTF-8 length count, and the test for whether a column's rules read string offsets. A type
 * mismatch in run_column_rules is an internal fault and never becomes a finding.
 */
#include "execution/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include "encoding/array_access.h"
#include "lib/error.h"
#include "lib/simd.h"

namespace cw {

// The shared body is expanded once per SIMD level, giving the simd_baseline, simd_avx2 and
// simd_avx512 functions chosen below.
#define CW_SIMD_BODY "execution/kernels_simd.inc"
#include "lib/simd_foreach.inc"

namespace {

using ColumnRulesFn = void (*)(const CompiledColumn&, const arrow::ArrayData&, std::uint64_t, FindingsCollector&);
using CountValidFn = std::int64_t (*)(const std::uint8_t*, std::int64_t, std::int64_t);

// Chosen once, when the module is loaded.
const ColumnRulesFn kColumnRules =
    simd_pick(&simd_baseline::column_rules, &simd_avx2::column_rules, &simd_avx512::column_rules);
const CountValidFn kCountValid =
    simd_pick(&simd_baseline::count_valid, &simd_avx2::count_valid, &simd_avx512::count_valid);

bool has_text_rules(const CompiledColumnRules& r) { return r.pattern || r.allowed || r.min_length || r.max_length; }

}  // namespace

bool type_matches(const CompiledType& t, const arrow::DataType& type) {
  using K = CompiledTypeKind;
  // Primitive kinds compare only the Arrow type id.
  if (const PrimitiveType* p = primitive_of_kind(t.kind)) return type.id() == p->arrow_id;
  switch (t.kind) {
    case K::Decimal128: return type.id() == arrow::Type::DECIMAL128;
    case K::Timestamp:
      // A timestamp must also agree on its unit, so a nanosecond array never matches a millisecond
      // column.
      return type.id() == arrow::Type::TIMESTAMP && static_cast<const arrow::TimestampType&>(type).unit() == t.unit;
    case K::Nested:
    // These kinds accept any Arrow type.
    case K::NullOnly: return true;
    default: return false;
  }
}

void kernel_type_fault() { internal_fault("kernel is fixed from the compiled Arrow schema"); }
void bound_type_fault() { internal_fault("bound type is fixed by contract compilation"); }

std::uint64_t count_utf8_chars(std::string_view text) {
  std::uint64_t n = 0;
  // A byte counts unless its top two bits are 10. For "é" (C3 A9), C3 counts and A9 does not,
  // giving 1.
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

std::uint64_t evaluated_values(const arrow::Array& array) {
  // Counted from the bitmap the kernels read, not from the producer's
  // null count, so the two can never disagree.
  const Validity valid(*array.data());
  // Without a bitmap, every entry counts as evaluated.
  if (!valid.bits) return static_cast<std::uint64_t>(array.length());
  return static_cast<std::uint64_t>(kCountValid(valid.bits, valid.offset, array.length()));
}

bool column_rules_read_offsets(const CompiledColumn& column) {
  using K = CompiledTypeKind;
  const K kind = column.column_type.kind;
  // A string column without pattern, allowed or length rules reads only its validity bitmap.
  return (kind == K::Utf8 || kind == K::LargeUtf8 || kind == K::Utf8View) && has_text_rules(column.rules);
}

void run_column_rules(const CompiledColumn& column, const arrow::Array& array, std::uint64_t row_offset,
                      FindingsCollector& collector) {
  const arrow::ArrayData& data = *array.data();
  if (!type_matches(column.column_type, *data.type)) kernel_type_fault();
  kColumnRules(column, data, row_offset, collector);
}

}  // namespace cw
