// Diff partition files and the diff's stream handling that Python cannot
// reach: every refusal of the partition reader, the writer's record limit,
// batches whose schema differs from their stream's, failing streams and
// the cancellation flag.
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/util/key_value_metadata.h>

#include <cstring>

#include "diff/compare.h"
#include "diff/partition.h"
#include "diff/partition_file.h"
#include "diff/row.h"
#include "support/bytes_support.h"
#include "support/distinct_support.h"
#include "support/execution_support.h"

namespace cw {
namespace {

using testing_support::expect_error;
using testing_support::limits;
using testing_support::read_file;
using testing_support::TmpdirTest;
using testing_support::u64;
using testing_support::VectorReader;
using testing_support::write_file;

// Every byte of the digest is `b`, so digest_of(7) and digest_of(8) give two schema digests that
// differ in every byte.
Digest32 digest_of(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

// Present values are appended to one shared byte buffer with push_present marking where each ends,
// while a null only pushes its flag; the digest is computed from these values, so a row read back
// must reproduce all three vectors to match.
DiffRow make_row(std::string key, std::string display, std::vector<std::optional<std::string>> values) {
  DiffRow row;
  row.key = std::move(key);
  row.display_key = std::move(display);
  for (const auto& v : values) {
    if (v) {
      row.values.bytes += *v;
      row.values.push_present();
    } else {
      row.values.push_null();
    }
  }
  row.digest = diff_row_digest(row.values);
  return row;
}

// A partition file with a valid header (and checksum) over `payload`.
std::string sealed_file(const Digest32& schema, const std::string& payload, std::uint64_t records) {
  // The checksum is Blake3 over the payload alone, and the header is encoded into its fixed
  // kDiffPartitionHeaderLen bytes ahead of the payload; with an empty payload and a count of 0
  // this is exactly what a finished empty writer produces.
  DiffPartitionHeader h;
  h.schema_digest = schema;
  h.record_count = records;
  h.payload_len = payload.size();
  Blake3 b;
  b.update(payload);
  h.payload_checksum = b.finalize();
  std::uint8_t head[kDiffPartitionHeaderLen];
  encode_diff_partition_header(h, head);
  return std::string(reinterpret_cast<const char*>(head), sizeof head) + payload;
}

// A record body built by hand: key, display, digest, count, values.
std::string record(const std::string& body) { return u64(body.size()) + body; }

// The layout is: key length and key, display length and display, a 32-byte digest (filled with 'd'
// here), a 4-byte value count, then the value bytes already framed by the caller.
std::string body(const std::string& key, const std::string& display, std::uint32_t count, const std::string& values) {
  // The count is copied as raw bytes in host order; there is no byte swapping.
  std::string c(4, '\0');
  std::memcpy(c.data(), &count, 4);
  return u64(key.size()) + key + u64(display.size()) + display + std::string(32, 'd') + c + values;
}

// Each test gets a fresh spill area for crafted and written files.
class DiffPartitionFileTest : public TmpdirTest {
 protected:
  void SetUp() override {
    TmpdirTest::SetUp();
    area_ = SpillArea::create();
  }
  void TearDown() override {
    // The area is dropped before the base fixture's teardown runs.
    area_.reset();
    TmpdirTest::TearDown();
  }
  // The message of the CorruptData error that reading `bytes` gives.
  std::string refusal(const std::string& bytes, std::uint64_t max_record = 1 << 20, std::uint32_t columns = 4) {
    // Each call overwrites the same file, so refusal can be called repeatedly within a test.
    const std::filesystem::path p = area_->path() / "crafted";
    write_file(p, bytes);
    const EngineError e = expect_error([&] {
      // Header faults are raised at open and record faults during next, so the loop drains every
      // record to reach either kind.
      DiffPartitionReader r = open_diff_partition(p, schema_, max_record, columns);
      std::string b;
      DiffRecordFields f;
      while (r.next(b, f)) {}
    });
    // Every refusal, header or record, must carry the CorruptPartition code; the message alone
    // tells them apart.
    EXPECT_EQ(e.code(), ErrorCode::CorruptPartition) << e.display();
    return e.display();
  }

  SpillAreaRef area_;
  Digest32 schema_ = digest_of(7);
  // Limits of 1 GiB keep the writer's charges from being refused in these tests.
  AccountChain chain_ = new_root_account(limits(1 << 30, 1 << 30));
};

TEST_F(DiffPartitionFileTest, RecordsRoundTrip) {
  ChunkedReservation temp(chain_);
  DiffPartitionWriter w(*area_, schema_);
  const std::vector<DiffRow> rows = {
      make_row("k1", "one",
               {std::string("\x04"
                            "abcdefgh"),
                std::nullopt, std::string()}),
      make_row(std::string(3, '\0'), "", {}),
      make_row("k3", "naïve", {std::nullopt}),
  };
  // 1 << 20 is the per-record limit passed to each append, well above these rows.
  for (const DiffRow& r : rows) w.append(r, 1 << 20, chain_, temp);
  const std::filesystem::path path = w.path();
  w.finish();
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.substr(0, 8), "CWPART02");
  // A null value is stored as eight 0xFF bytes, an empty one as length 0.
  EXPECT_NE(bytes.find(std::string(8, '\xFF')), std::string::npos);
  // Only payload bytes are charged to `temp`; the header is not counted.
  EXPECT_EQ(temp.used(), bytes.size() - kDiffPartitionHeaderLen);

  // The first row has three values, so a column limit of 3 is the smallest that accepts every
  // record.
  DiffPartitionReader r = open_diff_partition(path, schema_, 1 << 20, 3);
  DiffRow got;
  for (const DiffRow& want : rows) {
    ASSERT_TRUE(next_diff_partition_record(r, got));
    EXPECT_EQ(got.key, want.key);
    EXPECT_EQ(got.display_key, want.display_key);
    EXPECT_EQ(got.digest, want.digest);
    EXPECT_EQ(got.values.bytes, want.values.bytes);
    EXPECT_EQ(got.values.present, want.values.present);
    EXPECT_EQ(got.values.ends, want.values.ends);
  }
  EXPECT_FALSE(next_diff_partition_record(r, got));
}

TEST_F(DiffPartitionFileTest, EmptyPartitionIsAHeaderAlone) {
  DiffPartitionWriter w(*area_, schema_);
  const std::filesystem::path path = w.path();
  w.finish();
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes, sealed_file(schema_, "", 0));
  DiffPartitionReader r = open_diff_partition(path, schema_, 100, 1);
  DiffRow got;
  EXPECT_FALSE(next_diff_partition_record(r, got));
}

TEST_F(DiffPartitionFileTest, RecordLimitOfTheWriter) {
  ChunkedReservation temp(chain_);
  DiffPartitionWriter w(*area_, schema_);
  const DiffRow row = make_row("key", "k", {std::string(100, 'x')});
  // rec_len: 16 + 3 + 1 + 36 + 8 + 100.
  const std::uint64_t rec_len = 164;
  // At exactly rec_len the record is accepted: the limit is inclusive.
  w.append(row, rec_len, chain_, temp);
  // The error reports 0 used because the limit applies to one record, not to what the writer has
  // written so far.
  const EngineError e = expect_error([&] { w.append(row, rec_len - 1, chain_, temp); });
  EXPECT_EQ(e.display(),
            "Resource limit exceeded for diff partition record bytes: requested 164 with 0 used and "
            "163 allowed");
  const std::filesystem::path path = w.path();
  w.finish();
  // Only the first append reached the file, so exactly one record reads back.
  DiffPartitionReader r = open_diff_partition(path, schema_, rec_len, 1);
  DiffRow got;
  EXPECT_TRUE(next_diff_partition_record(r, got));
  EXPECT_FALSE(next_diff_partition_record(r, got));
  // Read with a smaller limit, the record is refused.
  EXPECT_EQ(refusal(read_file(path), rec_len - 1, 1), "Diff partition record exceeds max_record_bytes");
  // A column limit of 0 refuses even this record's single value.
  EXPECT_EQ(refusal(read_file(path), rec_len, 0), "Diff value count exceeds max_columns");
}

TEST_F(DiffPartitionFileTest, UnfinishedWriterLeavesAFileNoReaderAccepts) {
  ChunkedReservation temp(chain_);
  std::filesystem::path path;
  {
    DiffPartitionWriter w(*area_, schema_);
    w.append(make_row("k", "k", {std::string("v")}), 1000, chain_, temp);
    path = w.path();
  }
  EXPECT_EQ(read_file(path).substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(refusal(read_file(path)), "Diff partition magic is invalid");
}

TEST_F(DiffPartitionFileTest, HeaderRefusals) {
  // One record with zero values, used as the base that each case below corrupts.
  const std::string good = sealed_file(schema_, record(body("k", "d", 0, "")), 1);
  // Five bytes do not even hold the magic; sixty hold the magic but not the whole header.
  EXPECT_EQ(refusal(good.substr(0, 5)), "Diff partition is truncated");
  EXPECT_EQ(refusal(good.substr(0, 60)), "Diff partition is truncated");
  std::string bad = good;
  // Ten bytes are enough for the version check to run, so the version is refused before any length
  // is looked at.
  bad[9] = 1;
  EXPECT_EQ(refusal(bad.substr(0, 10)), "Diff partition version is unsupported");
  bad = good;
  bad[10] = 93;
  EXPECT_EQ(refusal(bad), "Diff partition header length is invalid");
  EXPECT_EQ(refusal(sealed_file(digest_of(8), record(body("k", "d", 0, "")), 1)),
            "Diff partition schema digest is invalid");
  bad = good;
  const std::string huge = u64(UINT64_MAX - 91);
  // A length near UINT64_MAX makes the computed file length overflow instead of simply mismatching
  // the file size.
  bad.replace(52, 8, huge);
  EXPECT_EQ(refusal(bad), "Diff partition file length overflowed");
  EXPECT_EQ(refusal(good + "x"), "Diff partition file length is invalid");
  bad = good;
  // Flipping one payload bit keeps every length right, so only the checksum can catch it.
  bad.back() ^= 1;
  EXPECT_EQ(refusal(bad), "Diff partition payload checksum is invalid");
}

TEST_F(DiffPartitionFileTest, RecordRefusals) {
  // One value of two bytes, "ab", framed with its u64 length.
  const std::string ok = record(body("k", "d", 1, u64(2) + "ab"));
  // Counted records against the payload.
  EXPECT_EQ(refusal(sealed_file(schema_, ok + ok, 1)), "Diff partition record count leaves payload bytes");
  EXPECT_EQ(refusal(sealed_file(schema_, ok, 2)), "Diff partition is truncated");
  // A max_record of UINT64_MAX lets the length pass the size check, so the overflow in framing is
  // what is reported.
  EXPECT_EQ(refusal(sealed_file(schema_, u64(UINT64_MAX) + "x", 1), UINT64_MAX), "Diff record framing overflowed");
  // The record claims 100 bytes but only 5 remain in the payload.
  EXPECT_EQ(refusal(sealed_file(schema_, u64(100) + "short", 1)), "Diff record crosses the partition payload boundary");
  // Fields inside one record.
  EXPECT_EQ(refusal(sealed_file(schema_, record(u64(1 << 21) + "k"), 1)), "Diff field length exceeds max_record_bytes");
  EXPECT_EQ(refusal(sealed_file(schema_, record(u64(5) + "k"), 1)), "Diff partition is truncated");
  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  EXPECT_EQ(refusal(sealed_file(schema_, record(body("k", "\xC3\x28", 0, "")), 1)),
            "Diff display key is not valid UTF-8");
  // A count of 5 exceeds the default column limit of 4 given by refusal.
  EXPECT_EQ(refusal(sealed_file(schema_, record(body("k", "d", 5, "")), 1)), "Diff value count exceeds max_columns");
  // The record declares two values but holds only one.
  EXPECT_EQ(refusal(sealed_file(schema_, record(body("k", "d", 2, u64(2) + "ab")), 1)), "Diff partition is truncated");
  EXPECT_EQ(refusal(sealed_file(schema_, record(body("k", "d", 1, u64(1 << 21))), 1)),
            "Diff field length exceeds max_record_bytes");
  // A length of eight 0xFF bytes marks a null and takes no value bytes, so the "z" after it is
  // left over.
  EXPECT_EQ(refusal(sealed_file(schema_, record(body("k", "d", 1, u64(UINT64_MAX) + "z")), 1)),
            "Diff record contains trailing bytes");
  // The same record without the stray byte is accepted.
  const std::filesystem::path p = area_->path() / "accepted";
  write_file(p, sealed_file(schema_, record(body("k", "d", 1, u64(UINT64_MAX))), 1));
  DiffPartitionReader r = open_diff_partition(p, schema_, 1 << 20, 4);
  DiffRow row;
  ASSERT_TRUE(next_diff_partition_record(r, row));
  // A present flag of 0 means the value was read back as null.
  EXPECT_EQ(row.values.present, std::vector<std::uint8_t>{0});
  EXPECT_FALSE(next_diff_partition_record(r, row));
}

// ---------------------------------------------------------------------------
// Streams

std::shared_ptr<arrow::RecordBatch> int_batch(const std::shared_ptr<arrow::Schema>& schema,
                                              std::vector<std::int64_t> values) {
  // Builds a one-column Int64 batch, so `schema` must have exactly one int64 field; an empty
  // vector gives a zero-row batch.
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(values.size()), {*b.Finish()});
}

class DiffStreamTest : public TmpdirTest {};

TEST_F(DiffStreamTest, BatchWithAnotherSchemaIsRefused) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64())});
  // This schema differs from `schema` only in nullability, which is enough to make the second
  // batch's schema differ from the stream's.
  auto other = arrow::schema({arrow::field("k", arrow::int64(), /*nullable=*/false)});
  const AccountChain root = new_root_account(limits(1 << 30, 1 << 30));
  // A lambda so that each call gets a new reader, since the first check consumes the batches.
  auto reader = [&] {
    return std::make_shared<VectorReader>(
        schema, std::vector<std::shared_ptr<arrow::RecordBatch>>{int_batch(schema, {1}), int_batch(other, {2})});
  };
  // The flag is never set here, so only the schema mismatch can stop either call.
  const CancelFlag cancel;
  EXPECT_EQ(expect_error([&] {
              load_before_side(reader(), {"k"}, RunContext{root, cancel});
            }).display(),
            "Schemas differ; record batch schema changed during in-memory diff");
  const SpillAreaRef area = SpillArea::create();
  ChunkedReservation temp(root);
  EXPECT_EQ(expect_error([&] {
              partition_diff_side(reader(), {"k"}, *area, RunContext{root, cancel}, temp);
            }).display(),
            "Schemas differ; record batch schema changed during diff partitioning");
}

TEST_F(DiffStreamTest, FailingStreamAndCancellation) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64())});
  const AccountChain root = new_root_account(limits(1 << 30, 1 << 30));
  // The stream yields one batch and carries an IOError status, which both functions must report as
  // an Arrow error.
  auto failing = [&] {
    return std::make_shared<VectorReader>(schema,
                                          std::vector<std::shared_ptr<arrow::RecordBatch>>{int_batch(schema, {1})},
                                          arrow::Status::IOError("producer failed"));
  };
  const CancelFlag cancel;
  const SpillAreaRef area = SpillArea::create();
  ChunkedReservation temp(root);
  EXPECT_EQ(expect_error([&] {
              load_before_side(failing(), {"k"}, RunContext{root, cancel});
            }).code(),
            ErrorCode::Arrow);
  EXPECT_EQ(expect_error([&] {
              partition_diff_side(failing(), {"k"}, *area, RunContext{root, cancel}, temp);
            }).code(),
            ErrorCode::Arrow);
  const CancelFlag cancelled;
  // With the flag set, both calls report cancellation rather than the stream's IOError.
  cancelled.set();
  EXPECT_EQ(expect_error([&] {
              load_before_side(failing(), {"k"}, RunContext{root, cancelled});
            }).display(),
            "Operation cancelled");
  EXPECT_EQ(expect_error([&] {
              partition_diff_side(failing(), {"k"}, *area, RunContext{root, cancelled}, temp);
            }).display(),
            "Operation cancelled");
}

TEST_F(DiffStreamTest, PartitionsOfOneSide) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64())});
  const AccountChain root = new_root_account(limits(1 << 30, 1 << 30));
  const SpillAreaRef area = SpillArea::create();
  ChunkedReservation temp(root);
  const CancelFlag cancel;
  auto reader = std::make_shared<VectorReader>(
      schema, std::vector<std::shared_ptr<arrow::RecordBatch>>{int_batch(schema, {}), int_batch(schema, {1, 2, 3})});
  const SidePartitions side = partition_diff_side(reader, {"k"}, *area, RunContext{root, cancel}, temp);
  EXPECT_EQ(side.rows, 3u);
  // There are always 64 partition paths, even for 3 rows, so most of them hold only a header.
  ASSERT_EQ(side.paths.size(), 64u);
  EXPECT_EQ(side.schema_digest, diff_schema_digest(summarize_schema_fields(*schema)));
  std::uint64_t records = 0;
  for (std::size_t k = 0; k < side.paths.size(); ++k) {
    DiffPartitionReader r = open_diff_partition(side.paths[k], side.schema_digest, 1 << 20, 1);
    DiffRow row;
    while (next_diff_partition_record(r, row)) {
      // Each record must sit in the partition that diff_partition_of picks for its key.
      EXPECT_EQ(diff_partition_of(row.key), k);
      ++records;
    }
  }
  EXPECT_EQ(records, 3u);
  // The headers, then each record with its length.
  EXPECT_GT(temp.used(), 64 * kDiffPartitionHeaderLen);
}

// Schema metadata does not change the digest, but a field's name, its type, or whether it is
// nullable does.
TEST(DiffSchemaDigest, FieldsDecide) {
  auto a = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::utf8())});
  auto meta = a->WithMetadata(arrow::key_value_metadata({"x"}, {"y"}));
  auto renamed = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("w", arrow::utf8())});
  auto retyped = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::large_utf8())});
  auto required = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::utf8(), false)});
  const Digest32 d = diff_schema_digest(summarize_schema_fields(*a));
  EXPECT_EQ(d, diff_schema_digest(summarize_schema_fields(*meta)));
  for (const auto& s : {renamed, retyped, required}) EXPECT_NE(d, diff_schema_digest(summarize_schema_fields(*s)));
  // "corbelwick:diff-schema:v2\0", then per field the framed name, the
  // framed type text and the nullable byte.
  Blake3 h;
  // The explicit length of 26 makes the trailing NUL part of the hashed prefix.
  h.update(std::string_view("corbelwick:diff-schema:v2\0", 26));
  h.update_framed("k");
  h.update_framed("Int64");
  // arrow::field defaults to nullable, so each field hashes the byte 1.
  h.update_byte(1);
  h.update_framed("v");
  h.update_framed("Utf8");
  h.update_byte(1);
  EXPECT_EQ(d, h.finalize());
}

// For each value the digest takes a flag byte; a present value adds its length as a little-endian
// u64 and then its bytes, while a null adds nothing after its flag byte 0.
TEST(DiffRowDigest, FramesEachValue) {
  DiffValues v;
  v.bytes = "ab";
  v.push_present();
  v.push_null();
  Blake3 h;
  // The explicit length of 23 includes the trailing NUL, as in the schema digest.
  h.update(std::string_view("corbelwick:diff-row:v2\0", 23));
  h.update_byte(1);
  h.update_u64_le(2);
  h.update("ab");
  h.update_byte(0);
  EXPECT_EQ(diff_row_digest(v), h.finalize());
}

}  // namespace
}  // namespace cw
