// Shared helper of the execution tests: a record-batch reader over batches
// held in memory.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>

namespace cw::testing_support {

// Hands out the batches in order, then ends with `last` (an error status
// stands for a producer failing after its batches).
class VectorReader : public arrow::RecordBatchReader {
 public:
  VectorReader(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
               arrow::Status last = arrow::Status::OK())
      : schema_(std::move(schema)), batches_(std::move(batches)), last_(std::move(last)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    if (next_ < batches_.size()) {
      *batch = batches_[next_++];
      return arrow::Status::OK();
    }
    batch->reset();
    return last_;
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  arrow::Status last_;
  std::size_t next_ = 0;
};

// An Int64 array of `values`, without nulls.
inline std::shared_ptr<arrow::Array> ints(std::vector<std::int64_t> values) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

}  // namespace cw::testing_support
