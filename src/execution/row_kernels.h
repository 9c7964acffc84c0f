// Relational row kernels: evaluate one compiled comparison on every row of a
// batch and hand each row's outcome to a sink: the compare sink reports the
// failing rows, the assertion sink checks a conditional rule's assertion on
// the rows its `when` selects, the selection sink lists the selected rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <arrow/array.h>

#include "contract/plan.h"
#include "execution/findings.h"

namespace cw {

enum class RowResult : std::uint8_t { Fail = 0, Pass = 1, Skipped = 2 };

using BatchColumns = std::vector<std::shared_ptr<arrow::Array>>;

// Runs one row rule over a batch; findings carry row_offset + row index.
// The operand and asserted columns must have passed check_cell_layout.
void run_row_rule(const CompiledRowRule& rule, const BatchColumns& columns, std::uint64_t row_offset,
                  FindingsCollector& collector);

// The batch-relative indices of the rows where `comparison` passes,
// ascending, appended to `selected`.
void relational_select(const CompiledComparison& comparison, const BatchColumns& columns,
                       std::vector<std::uint64_t>& selected);

// Byte-wise comparison of two texts under op (a proper prefix sorts first).
bool compare_bytes(std::string_view a, std::string_view b, CompareOp op);

}  // namespace cw
