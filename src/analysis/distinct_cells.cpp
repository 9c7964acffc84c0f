#include "analysis/distinct_cells.h"

#include "distinct/encoded_rows.h"
#include "encoding/cell_writer.h"

namespace cw {

namespace {

// Canonical cells as an encoder of distinct/encoded_rows.h: a null cell has
// no bytes and flag 1.
class NonNullCells {
 public:
  explicit NonNullCells(const arrow::ArrayData& data) : writer_(data) {}
  std::uint64_t measure(std::int64_t row, std::uint8_t& null) const {
    null = flag(row);
    return null != 0 ? 0 : writer_.measure(row);
  }
  std::uint8_t flag(std::int64_t row) const { return writer_.null(row) ? 1 : 0; }
  std::uint8_t* write(std::int64_t row, std::uint8_t* out) const { return writer_.write(row, out); }

 private:
  CellWriter writer_;
};

// Rows measured at once: enough to encode a column at a time, few enough
// that a range seldom straddles a spill; 64 of them a round at most, and
// columns shorter than 16384 rows encoded on the calling thread alone.
constexpr EncodedRowShape kShape{1024, 64, 16384};

}  // namespace

void insert_non_null_cells(const arrow::ArrayData& data, std::uint64_t first_row, ExactState& state) {
  insert_encoded_rows(
      state, data.length, kShape, NonNullCells(data), RowFates{RowFate::Insert, RowFate::Skip},
      [first_row](std::int64_t i) { return first_row + static_cast<std::uint64_t>(i); }, [](std::int64_t) {});
}

}  // namespace cw
