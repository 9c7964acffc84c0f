/*
 * Tests bind_reference_datasets, which turns a list of named readers into a BoundDatasets map with
 * names kept as exact bytes in ascending byte order. Every reader is a TrackedReader that counts
 * its own destruction in a counter shared through the fixture, so a test can check how many
 * readers the binding or the map released. take removes a reader by name and returns null once it
 * is gone or was never bound. A name bound twice throws a contract error after every reader has
 * been released.
 */
#include "lib/bound_datasets.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace cw {
namespace {

// A reader that records its own destruction, to see which readers a
// binding releases.
class TrackedReader : public arrow::RecordBatchReader {
 public:
  explicit TrackedReader(std::shared_ptr<int> released) : released_(std::move(released)) {}
  // Each destruction adds one to the counter that all of the fixture's readers share.
  ~TrackedReader() override { ++*released_; }
  std::shared_ptr<arrow::Schema> schema() const override { return arrow::schema({}); }
  // A call here marks the test failed, but still returns OK with no batch so the code under test
  // can go on.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    // Binding must never read a stream.
    ADD_FAILURE() << "binding read from a stream";
    *batch = nullptr;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<int> released_;
};

struct Fixture {
  std::shared_ptr<int> released = std::make_shared<int>(0);
  // Each reader is built over the shared counter, so a test reads one total for all of its
  // readers.
  NamedReader pair(std::string name) { return {std::move(name), std::make_shared<TrackedReader>(released)}; }
};

TEST(BindReferenceDatasets, EmptyListGivesEmptyMap) {
  BoundDatasets bound = bind_reference_datasets({});
  EXPECT_TRUE(bound.empty());
  EXPECT_EQ(bound.size(), 0u);
  EXPECT_TRUE(bound.names().empty());
}

TEST(BindReferenceDatasets, NamesAreExactBytesInAscendingByteOrder) {
  Fixture f;
  ReferenceList refs;
  for (const char* name : {"b", "\xc3\xa9t\xc3\xa9", "a", "A", "", "z"}) refs.push_back(f.pair(name));
  BoundDatasets bound = bind_reference_datasets(std::move(refs));
  // Case matters, the empty name is a name, and bytes above 0x7f sort after
  // ASCII (unsigned comparison).
  EXPECT_EQ(bound.names(), (std::vector<std::string>{"", "A", "a", "b", "z", "\xc3\xa9t\xc3\xa9"}));
  // No reader is released while the map holds it.
  EXPECT_EQ(*f.released, 0);
}

TEST(BindReferenceDatasets, TakeHandsOverOneReader) {
  Fixture f;
  ReferenceList refs;
  refs.push_back(f.pair("orders"));
  refs.push_back(f.pair("customers"));
  BoundDatasets bound = bind_reference_datasets(std::move(refs));
  RecordBatchReaderPtr taken = bound.take("orders");
  ASSERT_NE(taken, nullptr);
  // The first take removed "orders", so a repeat returns null and the names drop to "customers".
  EXPECT_EQ(bound.take("orders"), nullptr);
  EXPECT_EQ(bound.take("missing"), nullptr);
  EXPECT_EQ(bound.names(), std::vector<std::string>{"customers"});
  EXPECT_EQ(*f.released, 0);
  // Only "customers" is still in the map when it is dropped; the taken reader lives on until
  // taken.reset().
  bound = BoundDatasets();  // dropping the map releases what is still in it
  EXPECT_EQ(*f.released, 1);
  taken.reset();
  EXPECT_EQ(*f.released, 2);
}

TEST(BindReferenceDatasets, NameBoundTwiceFailsAndReleasesEveryReader) {
  Fixture f;
  ReferenceList refs;
  refs.push_back(f.pair("a"));
  refs.push_back(f.pair("b"));
  refs.push_back(f.pair("a"));
  refs.push_back(f.pair("c"));
  try {
    bind_reference_datasets(std::move(refs));
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Contract);
    EXPECT_EQ(e.code(), ErrorCode::ReferenceUnbound);
    EXPECT_EQ(e.display(), "Reference dataset `a` was bound more than once");
    // The duplicate-name error carries no path.
    EXPECT_FALSE(e.path().has_value());
  }
  // All four readers are released even though binding threw, including both named "a" and the
  // reader after the duplicate.
  EXPECT_EQ(*f.released, 4);
}

}  // namespace
}  // namespace cw
