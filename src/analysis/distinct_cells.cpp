#include "analysis/distinct_cells.h"

#include <string_view>

#include "encoding/cell_writer.h"
#include "encoding/row_rounds.h"

namespace cw {

namespace {

// Canonical cells as rows of encoding/row_rounds.h: a null cell has no
// bytes and flag 1.
class NonNullCells {
 public:
  explicit NonNullCells(const arrow::ArrayData& data) : writer_(data) {}
  std::uint64_t measure(std::int64_t row) const { return writer_.null(row) ? 0 : writer_.measure(row); }
  std::uint8_t* write(std::int64_t row, std::uint8_t* out, std::uint8_t& null) const {
    null = writer_.null(row) ? 1 : 0;
    return null != 0 ? out : writer_.write(row, out);
  }

 private:
  CellWriter writer_;
};

// Rows encoded at once: enough to encode a column at a time, few enough
// that the encodings stay small; 64 of them a round at most, and columns
// shorter than 16384 rows encoded on the calling thread alone.
constexpr RowRoundShape kShape{1024, 64, 16384};

}  // namespace

void DistinctCellFeed::insert_non_null(const arrow::ArrayData& data, std::uint64_t first_row, ExactState& state) {
  const NonNullCells cells(data);
  encode_rows_in_rounds(data.length, kShape, state.account(), cells, [&](const EncodedRows& rows) {
    kept_.clear();
    for (std::size_t j = 0; j < rows.count; ++j) {
      if (rows.flags[j] == 0) kept_.push_back(static_cast<std::uint32_t>(j));
    }
    if (kept_.empty()) return;
    const auto cell = [&](std::size_t j) { return rows.row(kept_[j]); };
    const auto row = [&](std::size_t j) { return first_row + static_cast<std::uint64_t>(rows.first) + kept_[j]; };
    // All at once where the buffer has room for the range; one by one,
    // spilling or growing as any insert would, where it has not.
    if (state.insert_bytes_block(kept_.size(), cell, row)) return;
    for (std::size_t j = 0; j < kept_.size(); ++j) state.insert_bytes(cell(j), row(j));
  });
}

}  // namespace cw
