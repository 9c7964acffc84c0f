/*
 * Runs row rules and relational selection through the baseline, AVX2 or AVX-512 versions of the
 * same kernels, picked once when the module loads. It also provides byte-wise text comparison.
 * Each namespace's row_rule and select_rows come from the body file named by CW_SIMD_BODY.
 */
#include "execution/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include "encoding/array_access.h"
#include "encoding/type_display.h"
#include "execution/kernels.h"
#include "lib/error.h"
#include "lib/simd.h"

namespace cw {

// Must be defined before the include that uses it.
#define CW_SIMD_BODY "execution/row_kernels_simd.inc"
#include "lib/simd_foreach.inc"

namespace {

using RowRuleFn = void (*)(const CompiledRowRule&, const BatchColumns&, std::uint64_t, FindingsCollector&);
using SelectFn = void (*)(const CompiledComparison&, const BatchColumns&, std::vector<std::uint64_t>&);

// Chosen once, when the module is loaded.
const RowRuleFn kRowRule = simd_pick(&simd_baseline::row_rule, &simd_avx2::row_rule, &simd_avx512::row_rule);
// Picked during static initialization, so each call is one indirect call with no per-call feature
// test.
const SelectFn kSelect = simd_pick(&simd_baseline::select_rows, &simd_avx2::select_rows, &simd_avx512::select_rows);

}  // namespace

// std::string_view compares through char_traits<char>, which orders the bytes as unsigned char, so
// "ab" sorts before "abc" and byte 0x80 after 0x7F.
bool compare_bytes(std::string_view a, std::string_view b, CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Lte: return a <= b;
    case CompareOp::Gt: return a > b;
    case CompareOp::Gte: return a >= b;
  }
  // Reached only for a value outside the six named operators.
  return false;
}

void run_row_rule(const CompiledRowRule& rule, const BatchColumns& columns, std::uint64_t row_offset,
                  FindingsCollector& collector) {
  kRowRule(rule, columns, row_offset, collector);
}

void relational_select(const CompiledComparison& comparison, const BatchColumns& columns,
                       std::vector<std::uint64_t>& selected) {
  kSelect(comparison, columns, selected);
}

}  // namespace cw
