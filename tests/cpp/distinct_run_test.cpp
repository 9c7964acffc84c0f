// Run files and merges: byte layout, integrity checks on damaged files,
// reader framing, and the distinct-value iterator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>

#include "distinct/exact.h"
#include "lib/spill_area.h"
#include "lib/temp_dir.h"
#include "support/bytes_support.h"
#include "support/distinct_support.h"

namespace cw {
namespace {

using testing_support::blake3_of;
using testing_support::expect_error;
using testing_support::kBig;
using testing_support::limits;
using testing_support::read_file;
using testing_support::TmpdirTest;
using testing_support::u64;
using testing_support::write_file;

// Copies v's four bytes in host byte order; the payloads below compare them against the run's
// 32-bit byte-length prefixes.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class RunFileTest : public TmpdirTest {
 protected:
  // Creates the spill area on first use only, so every state made in one test shares dir_ and
  // chain_, and the file and account checks can look at both directly.
  ExactState state(ExactValueKind kind, std::optional<std::uint64_t> hint = std::nullopt,
                   CancelFlag cancel = CancelFlag()) {
    if (!dir_) dir_ = SpillArea::create();
    return new_exact_state(kind, chain_, dir_, hint, std::move(cancel));
  }
  AccountChain chain_ = new_root_account(limits(kBig, kBig, 10));
  SpillAreaRef dir_;
};

// Checks the exact bytes of a signed run: a 60-byte header (8-byte magic, version and kind code,
// u64 record count, u64 payload length, 32-byte BLAKE3 of the payload) followed by sorted (value,
// row) records.
TEST_F(RunFileTest, SignedRunLayout) {
  ExactState s = state(ExactValueKind::Signed);
  // Duplicates are not merged inside a run: value 5 keeps both rows, so there are 3 records of 16
  // bytes each, giving the 48-byte payload.
  s.insert_signed(5, 2);
  s.insert_signed(-1, 7);
  s.insert_signed(5, 1);
  spill_exact_run(s);
  ASSERT_EQ(s.runs().size(), 1u);
  EXPECT_FALSE(s.buffer_allocated());
  const ExactRunDescriptor& run = s.runs()[0];
  EXPECT_EQ(run.payload_len, 48u);
  EXPECT_EQ(run.record_count, 3u);
  EXPECT_EQ(run.max_record_len, 8u);
  // Records sort by signed value, then by row: (-1,7), (5,1), (5,2).
  const std::string payload = u64(static_cast<std::uint64_t>(-1)) + u64(7) + u64(5) + u64(1) + u64(5) + u64(2);
  const std::string expected = std::string("CWRUN001") + std::string("\x01\x00\x01\x00", 4) + u64(3) + u64(48) +
                               std::string(reinterpret_cast<const char*>(blake3_of(payload).data()), 32) + payload;
  const std::string file = read_file(run.path);
  // 60-byte header + 48-byte payload = 108, and the temp account below is charged exactly this
  // file size.
  EXPECT_EQ(file.size(), 108u);
  EXPECT_EQ(file, expected);
  EXPECT_EQ(run.checksum, blake3_of(payload));
  // The name is ".tmp" followed by six more characters.
  EXPECT_EQ(run.path.filename().string().substr(0, 4), ".tmp");
  EXPECT_EQ(run.path.filename().string().size(), 10u);
  EXPECT_EQ(chain_.leaf().temp_used(), 108u);
  // The buffer's memory went back; only the sample area stays reserved.
  EXPECT_EQ(chain_.leaf().memory_used(), 160u);
}

// A bytes record is a 32-bit length, the value bytes and a u64 row: "ab" takes 4+2+8 = 14 bytes
// and "b" takes 13, so the payload is 27 bytes. Values sort bytewise, so "ab" comes before "b".
TEST_F(RunFileTest, BytesRunLayout) {
  ExactState s = state(ExactValueKind::Bytes);
  s.insert_bytes("b", 0);
  s.insert_bytes("ab", 1);
  spill_exact_run(s);
  const ExactRunDescriptor& run = s.runs()[0];
  EXPECT_EQ(run.payload_len, 27u);
  // For bytes, max_record_len is the longest value (2), not the longest encoded record.
  EXPECT_EQ(run.max_record_len, 2u);
  const std::string payload = le32(2) + "ab" + u64(1) + le32(1) + "b" + u64(0);
  const std::string file = read_file(run.path);
  // Offset 8 holds the version (1), and offset 10 holds this kind's code (4).
  EXPECT_EQ(file.substr(8, 4), std::string("\x01\x00\x04\x00", 4));
  EXPECT_EQ(file.substr(60), payload);
  EXPECT_EQ(run.checksum, blake3_of(payload));
}

// With nothing inserted, no buffer exists, so a spill makes neither a descriptor nor a file.
TEST_F(RunFileTest, SpillingAnUnallocatedBufferWritesNothing) {
  ExactState s = state(ExactValueKind::Unsigned);
  spill_exact_run(s);
  EXPECT_TRUE(s.runs().empty());
  EXPECT_EQ(entries_in(dir_->path()), 0u);
}

TEST_F(RunFileTest, RunFilesArePrivate) {
  ExactState s = state(ExactValueKind::Unsigned);
  s.insert_unsigned(1, 1);
  spill_exact_run(s);
  struct stat st;
  ASSERT_EQ(::stat(s.runs()[0].path.c_str(), &st), 0);
  // Permission bits must be exactly owner read/write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------------------------------------------------------- damage

struct Damage {
  // Used as the test name after non-alphanumerics become underscores.
  const char* name;
  // Mutates the whole run file image before it is written back.
  void (*apply)(std::string& file);
  const char* message;  // nullptr: still reads correctly
};

// Offsets follow the header layout: magic 0–7, version 8–9, kind code 10–11, record count 12–19,
// payload length 20–27, checksum 28–59, payload from 60. Header fields that disagree with the
// in-memory descriptor report "metadata changed", while a payload that no longer hashes to its
// digest reports "checksum is invalid". Swapping the first two 16-byte records leaves the length
// unchanged but changes the digest. Setting the kind code to 1 (Signed) is a valid kind that
// differs from this Unsigned run's kind. Only the low byte of the kind code is read, so the final
// case still finishes normally.
const Damage kDamages[] = {
    {"wrong magic", [](std::string& f) { f[3] = 'X'; }, "Exact run magic is invalid"},
    {"flipped payload byte", [](std::string& f) { f[60 + 17] ^= 0x01; }, "Exact run payload checksum is invalid"},
    {"flipped checksum byte", [](std::string& f) { f[40] ^= 0x80; }, "Exact run metadata changed after creation"},
    {"truncated", [](std::string& f) { f.pop_back(); }, "Exact run length does not match its header"},
    {"truncated to the header", [](std::string& f) { f.resize(60); }, "Exact run length does not match its header"},
    {"byte appended", [](std::string& f) { f.push_back('\0'); }, "Exact run length does not match its header"},
    {"records swapped", [](std::string& f) { std::swap_ranges(f.begin() + 60, f.begin() + 76, f.begin() + 76); },
     "Exact run payload checksum is invalid"},
    {"record count changed", [](std::string& f) { f[12] ^= 0x01; }, "Exact run metadata changed after creation"},
    {"payload length changed", [](std::string& f) { f[20] ^= 0x10; }, "Exact run metadata changed after creation"},
    {"version changed", [](std::string& f) { f[8] = 2; }, "Exact run version is unsupported"},
    {"version high byte", [](std::string& f) { f[9] = 1; }, "Exact run version is unsupported"},
    {"unknown kind", [](std::string& f) { f[10] = 9; }, "Exact run value kind is invalid"},
    {"other known kind", [](std::string& f) { f[10] = 1; }, "Exact run metadata changed after creation"},
    {"kind code high byte is not examined", [](std::string& f) { f[11] = 7; }, nullptr},
};

class RunDamageTest : public TmpdirTest, public ::testing::WithParamInterface<Damage> {};

// Every case, whether it fails or succeeds, must leave no run files, no temp or memory charge,
// and, once the spill area goes out of scope, no directory under root_.
TEST_P(RunDamageTest, FinishingReportsCorruptDataAndCleansUp) {
  const Damage& d = GetParam();
  {
    SpillAreaRef dir = SpillArea::create();
    AccountChain chain = new_root_account(limits(kBig, kBig, 10));
    // Ten inserts with values i % 3 produce two runs. Only the first run is damaged.
    ExactState s = new_exact_state(ExactValueKind::Unsigned, chain, dir, 4, CancelFlag());
    for (std::uint64_t i = 0; i < 10; ++i) s.insert_unsigned(i % 3, i);
    ASSERT_EQ(s.runs().size(), 2u);
    const std::filesystem::path victim = s.runs()[0].path;
    std::string file = read_file(victim);
    d.apply(file);
    write_file(victim, file);
    if (d.message == nullptr) {
      ExactSummary sum = finish_exact_state(std::move(s));
      // Values 0, 1 and 2 are distinct, so 3 are distinct and the other 7 rows are duplicates.
      EXPECT_EQ(sum.distinct_count, 3u);
      EXPECT_EQ(sum.duplicate_rows, 7u);
    } else {
      // The error must surface from finishing, which reads the runs back.
      EngineError e = expect_error([&] { finish_exact_state(std::move(s)); });
      EXPECT_EQ(e.kind(), ErrorKind::CorruptData) << e.display();
      EXPECT_EQ(e.code(), ErrorCode::CorruptPartition);
      EXPECT_EQ(e.display(), d.message);
    }
    EXPECT_EQ(entries_in(dir->path()), 0u);
    EXPECT_EQ(chain.leaf().temp_used(), 0u);
    EXPECT_EQ(chain.leaf().memory_used(), 0u);
  }
  EXPECT_EQ(entries_in(root_), 0u);
}

// gtest parameter names may contain only letters, digits and underscores. The cast to unsigned
// char keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Cases, RunDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& case_info) {
                           std::string n;
                           for (const char* p = case_info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// Corrupts one run's first payload byte, then checks that both opening a merge and the compaction
// triggered by later inserts verify the digest.
TEST_F(RunFileTest, DamageIsCaughtByCompactionAndMerge) {
  ExactState s = state(ExactValueKind::Signed, 0);
  for (int i = 0; i < 32; ++i) s.insert_signed(i, static_cast<std::uint64_t>(i));
  // Hint 0 with 32 inserts leaves 31 runs, so the comment on the next spill's count below refers
  // to this.
  ASSERT_EQ(s.runs().size(), 31u);
  {
    std::string f = read_file(s.runs()[5].path);
    f[60] ^= 0x40;
    write_file(s.runs()[5].path, f);
  }
  EngineError m = expect_error([&] { open_exact_run_merge(s.runs(), s.account(), s.cancel()); });
  EXPECT_EQ(m.display(), "Exact run payload checksum is invalid");
  s.insert_signed(100, 100);
  EngineError c = expect_error([&] { s.insert_signed(101, 101); });  // 33rd spill: compaction verifies
  EXPECT_EQ(c.display(), "Exact run payload checksum is invalid");
  EXPECT_EQ(s.runs().size(), 1u) << "a failed pass drops the taken runs";
  // Only one file remains, matching the single surviving descriptor.
  EXPECT_EQ(entries_in(dir_->path()), 1u);
}

// A vanished file is an I/O failure, not corrupt data.
TEST_F(RunFileTest, MissingRunFileIsAnIoError) {
  ExactState s = state(ExactValueKind::Signed, 1);
  s.insert_signed(1, 0);
  s.insert_signed(2, 1);
  ::unlink(s.runs()[0].path.c_str());
  EngineError e = expect_error([&] { finish_exact_state(std::move(s)); });
  EXPECT_EQ(e.kind(), ErrorKind::Io);
}

// The link points at a byte-identical copy, so only the refusal to follow links can produce the
// error. Cleanup must remove the link itself and leave the target alone.
TEST_F(RunFileTest, RunFileSwappedForASymlinkIsNotFollowed) {
  ExactState s = state(ExactValueKind::Signed, 1);
  s.insert_signed(1, 0);
  s.insert_signed(2, 1);
  const std::filesystem::path run = s.runs()[0].path;
  const std::filesystem::path copy = root_ / "copy";
  std::filesystem::copy_file(run, copy);
  std::filesystem::remove(run);
  std::filesystem::create_symlink(copy, run);
  EngineError e = expect_error([&] { finish_exact_state(std::move(s)); });
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_TRUE(std::filesystem::exists(copy)) << "deleting the run must not delete the link target";
  EXPECT_EQ(entries_in(dir_->path()), 0u);
}

// ---------------------------------------------------------------- forged runs

// A run whose digest matches its (malformed) payload, as if the writer had
// framed it wrongly: only the reader's framing checks can catch it.
class ForgedRunTest : public RunFileTest {
 protected:
  // Uses the library's own header encoder and a digest of the given payload, and fills the
  // descriptor with the same fields, so the magic, version, metadata and checksum checks all pass.
  ExactRunDescriptor forge(ExactValueKind kind, std::uint64_t record_count, const std::string& payload,
                           std::uint64_t max_record_len) {
    if (!dir_) dir_ = SpillArea::create();
    CreatedTempFile f = dir_->create_file();
    ExactRunHeader h;
    h.kind_code = exact_run_kind_code(kind);
    h.record_count = record_count;
    h.payload_len = payload.size();
    h.checksum = blake3_of(payload);
    std::uint8_t head[60];
    encode_exact_run_header(h, head);
    write_all_fd(f.fd.get(), head, 60);
    write_all_fd(f.fd.get(), payload.data(), payload.size());
    ExactRunDescriptor d;
    d.checksum = h.checksum;
    d.record_count = record_count;
    d.payload_len = payload.size();
    d.max_record_len = max_record_len;
    d.path = f.path;
    d.kind = kind;
    return d;
  }
  // Reads every distinct value. Returns "ok" if the merge gets through the whole run, otherwise
  // the error text, which must be of the CorruptData kind.
  std::string drain(std::vector<ExactRunDescriptor>& runs) {
    try {
      ExactRunMerge m = open_exact_run_merge(runs, chain_, CancelFlag());
      ExactOwnedValue v;
      while (next_distinct_exact_value(m, v)) {}
      return "ok";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CorruptData);
      return e.display();
    }
  }
};

TEST_F(ForgedRunTest, ReaderFramingChecks) {
  struct Case {
    const char* name;
    ExactValueKind kind;
    std::uint64_t records;
    std::string payload;
    const char* message;
  };
  // "Half a fixed record" leaves 12 bytes for a 16-byte record. "Length past the payload" declares
  // 5 value bytes, which would need 4+5+8 = 17 bytes, but only 13 are present. 67108865 is one
  // byte over 64 MiB, in a 44-byte payload. The valid case holds an empty value with row 4, then
  // "z" with row 3, in 12+13 = 25 bytes.
  const Case cases[] = {
      {"fixed record past the payload", ExactValueKind::Signed, 2, u64(1) + u64(0),
       "Exact run record crosses the payload boundary"},
      {"half a fixed record", ExactValueKind::Signed, 1, u64(1) + le32(0),
       "Exact run record crosses the payload boundary"},
      {"payload left over", ExactValueKind::Unsigned, 1, u64(1) + u64(0) + u64(2) + u64(1),
       "Exact run record count does not consume its payload"},
      {"no room for a length", ExactValueKind::Bytes, 1, std::string("\x01\x00\x00", 3),
       "Exact run record crosses the payload boundary"},
      {"length past the payload", ExactValueKind::Bytes, 1, le32(5) + "abcde" + le32(0),
       "Exact run byte length exceeds its bounded payload"},
      {"length over 64 MiB", ExactValueKind::Bytes, 1, le32(67108865) + std::string(40, 'x'),
       "Exact run byte length exceeds its bounded payload"},
      {"valid bytes run", ExactValueKind::Bytes, 2, le32(0) + u64(4) + le32(1) + "z" + u64(3), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ExactRunDescriptor> runs;
    runs.push_back(forge(c.kind, c.records, c.payload, 8));
    EXPECT_EQ(drain(runs), c.message);
  }
}

// ---------------------------------------------------------------- merge

TEST_F(RunFileTest, MergeYieldsEachValueOnceWithItsSmallestRow) {
  // Hint 1 spills so often that the four inserts end up in four runs. Compacting leaves them at
  // four.
  ExactState s = state(ExactValueKind::Signed, 1);
  s.insert_signed(7, 3);
  s.insert_signed(7, 1);
  s.insert_signed(9, 0);
  s.insert_signed(-2, 5);
  spill_exact_run(s);
  compact_exact_runs(s);
  ASSERT_EQ(s.runs().size(), 4u);
  ExactRunMerge m = open_exact_run_merge(s.runs(), s.account(), s.cancel());
  ExactOwnedValue v;
  std::vector<std::pair<std::int64_t, std::uint64_t>> got;
  while (next_distinct_exact_value(m, v)) got.emplace_back(v.view().as_signed(), v.row);
  // Value 7 appears in two runs with rows 3 and 1, and only the smaller row survives.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{-2, 5}, {7, 1}, {9, 0}}));
}

// Uses the largest value of each kind and an all-ones row, so that neither can be mistaken for an
// exhausted run.
TEST_F(RunFileTest, LargestValueAndRowSurviveExhaustedRuns) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  for (ExactValueKind kind : {ExactValueKind::Unsigned, ExactValueKind::Float, ExactValueKind::Signed}) {
    ExactState s = state(kind, 1);
    // For signed values the largest is INT64_MAX; for unsigned and float raw bits it is all ones.
    const std::uint64_t top = kind == ExactValueKind::Signed ? kMax >> 1 : kMax;
    insert_exact_value(s, ExactValue{kind, 1, {}}, 0);
    insert_exact_value(s, ExactValue{kind, top, {}}, kMax);
    insert_exact_value(s, ExactValue{kind, top, {}}, kMax);
    spill_exact_run(s);
    ExactRunMerge m = open_exact_run_merge(s.runs(), s.account(), s.cancel());
    ExactOwnedValue v;
    ASSERT_TRUE(next_distinct_exact_value(m, v));
    EXPECT_EQ(v.bits, 1u);
    ASSERT_TRUE(next_distinct_exact_value(m, v));
    EXPECT_EQ(v.bits, top);
    EXPECT_EQ(v.row, kMax);
    EXPECT_FALSE(next_distinct_exact_value(m, v));
    ExactSummary sum = finish_exact_state(std::move(s));
    EXPECT_EQ(sum.distinct_count, 2u);
    EXPECT_EQ(sum.samples, (std::vector<ExactSample>{{kMax, kMax}}));
  }
}

// Zeros are compared by raw bits: 0.0 (all zero bits) comes before -0.0 (sign bit set). -0.0 keeps
// its smaller row, 0 rather than 2.
TEST_F(RunFileTest, FloatZerosStayDistinct) {
  ExactState s = state(ExactValueKind::Float, 1);
  insert_exact_value(s, ExactValue::float64(-0.0), 0);
  insert_exact_value(s, ExactValue::float64(0.0), 1);
  insert_exact_value(s, ExactValue::float64(-0.0), 2);
  spill_exact_run(s);
  ExactRunMerge m = open_exact_run_merge(s.runs(), s.account(), s.cancel());
  ExactOwnedValue v;
  ASSERT_TRUE(next_distinct_exact_value(m, v));
  EXPECT_EQ(v.bits, std::bit_cast<std::uint64_t>(0.0));
  EXPECT_EQ(v.row, 1u);
  ASSERT_TRUE(next_distinct_exact_value(m, v));
  EXPECT_EQ(v.bits, std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(v.row, 0u);
  EXPECT_FALSE(next_distinct_exact_value(m, v));
}

// With no runs, nothing is charged and the first call reports the end.
TEST_F(RunFileTest, EmptyMergeReservesNothing) {
  std::vector<ExactRunDescriptor> none;
  std::uint64_t before = chain_.leaf().memory_used();
  ExactRunMerge m = open_exact_run_merge(none, chain_, CancelFlag());
  EXPECT_EQ(chain_.leaf().memory_used(), before);
  ExactOwnedValue v;
  EXPECT_FALSE(next_distinct_exact_value(m, v));
}

TEST_F(RunFileTest, MergeMemoryIsChargedAndReleased) {
  ExactState s = state(ExactValueKind::Bytes, 1);
  s.insert_bytes("abc", 0);
  s.insert_bytes("de", 1);
  spill_exact_run(s);
  const std::uint64_t before = chain_.leaf().memory_used();
  const ExactRunDescriptor* ptrs[] = {&s.runs()[0], &s.runs()[1]};
  // Each run costs 368 plus its max_record_len, and 3 is added on top, so (368+3) + (368+2) + 3 =
  // 744.
  EXPECT_EQ(exact_merge_memory(ptrs, 2), (368u + 3u) + (368u + 2u) + 3u);
  {
    ExactRunMerge m = open_exact_run_merge(s.runs(), s.account(), s.cancel());
    // The actual charge may exceed the formula, but never fall below it. Closing the merge returns
    // all of it.
    EXPECT_GE(chain_.leaf().memory_used(), before + exact_merge_memory(ptrs, 2));
  }
  EXPECT_EQ(chain_.leaf().memory_used(), before);
  // A limit that leaves room for the charged merge memory but not for large
  // reader buffers still merges.
  AccountChain tight = new_root_account(limits(before + 2000, kBig, 10));
  ExactRunMerge m = open_exact_run_merge(s.runs(), tight, s.cancel());
  ExactOwnedValue v;
  ASSERT_TRUE(next_distinct_exact_value(m, v));
  EXPECT_EQ(v.bytes, "abc");
  ASSERT_TRUE(next_distinct_exact_value(m, v));
  EXPECT_EQ(v.bytes, "de");
  EXPECT_FALSE(next_distinct_exact_value(m, v));
  // A 100-byte limit cannot cover 744, and the error reports the formula's figure as the requested
  // amount.
  AccountChain refused = new_root_account(limits(100, kBig, 10));
  EngineError e = expect_error([&] { open_exact_run_merge(s.runs(), refused, s.cancel()); });
  EXPECT_EQ(e.kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(e.requested(), exact_merge_memory(ptrs, 2));
}

// Each run's values ascend in length here (a shorter run of the same byte
// comes first), the worst case for a string that grows by doubling: the
// storage of the current values, and of the copy a walk hands out, stays
// within what the merge memory charges for them.
TEST_F(RunFileTest, MergeHoldsItsValuesWithinTheirCharge) {
  // Each run holds the lengths 1000+r, 1900+r and 3700+r, all filled with 'v'. So all 12 values
  // are distinct, the longest is 3703, and the charge is 3700+3701+3702+3703 = 14806.
  ExactState s = state(ExactValueKind::Bytes);
  std::uint64_t row = 0;
  for (std::size_t run = 0; run < 4; ++run) {
    for (const std::size_t len : {1000 + run, 1900 + run, 3700 + run}) s.insert_bytes(std::string(len, 'v'), row++);
    spill_exact_run(s);
  }
  ASSERT_EQ(s.runs().size(), 4u);
  std::uint64_t longest = 0, charged = 0;
  for (const auto& r : s.runs()) {
    charged += r.max_record_len;
    longest = std::max(longest, r.max_record_len);
  }
  ExactRunMerge m = open_exact_run_merge(s.runs(), s.account(), s.cancel());
  EXPECT_EQ(m.longest_value(), longest);
  ExactOwnedValue v;
  std::size_t values = 0;
  while (next_distinct_exact_value(m, v)) {
    ++values;
    EXPECT_LE(m.held_value_bytes(), charged);
    // The caller's copy must not grow past the longest value's length.
    EXPECT_LE(v.bytes.capacity(), longest);
  }
  EXPECT_EQ(values, 12u);
  // A scan's copy of the previous value is kept by the merge, in storage
  // of the longest value.
  ExactRunMerge again = open_exact_run_merge(s.runs(), s.account(), s.cancel());
  // previous points into the merge's own copy storage. copy_value is called only when the top
  // value changes.
  std::string_view previous;
  while (!again.empty()) {
    if (again.top().bytes != previous) previous = again.copy_value(again.top().bytes);
    EXPECT_EQ(previous, again.top().bytes);
    again.pop();
    EXPECT_LE(again.held_value_bytes(), charged);
    EXPECT_LE(again.held_copy_bytes(), longest);
  }
}

// The state and the merge share the flag, so setting it fails the next read and also any new open.
TEST_F(RunFileTest, MergeIsCancellable) {
  CancelFlag cancel;
  ExactState s = state(ExactValueKind::Unsigned, 1, cancel);
  for (std::uint64_t i = 0; i < 5; ++i) s.insert_unsigned(i, i);
  spill_exact_run(s);
  ExactRunMerge m = open_exact_run_merge(s.runs(), s.account(), cancel);
  ExactOwnedValue v;
  ASSERT_TRUE(next_distinct_exact_value(m, v));
  cancel.set();
  EXPECT_EQ(expect_error([&] { next_distinct_exact_value(m, v); }).kind(), ErrorKind::Cancelled);
  EXPECT_EQ(expect_error([&] { open_exact_run_merge(s.runs(), s.account(), cancel); }).kind(), ErrorKind::Cancelled);
}

// Compaction and take_exact_runs hand the files to the descriptors, so they remain after the state
// is destroyed.
TEST_F(RunFileTest, TakenRunsOutliveTheState) {
  std::vector<ExactRunDescriptor> runs;
  {
    ExactState s = state(ExactValueKind::Bytes, 2);
    for (const char* v : {"k3", "k1", "k2", "k1", "k4"}) s.insert_bytes(v, 0);
    spill_exact_run(s);
    compact_exact_runs(s);
    runs = take_exact_runs(s);
  }
  EXPECT_EQ(entries_in(dir_->path()), runs.size());
  ExactRunMerge m = open_exact_run_merge(runs, chain_, CancelFlag());
  ExactOwnedValue v;
  std::vector<std::string> got;
  while (next_distinct_exact_value(m, v)) got.push_back(v.bytes);
  EXPECT_EQ(got, (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
  const std::uint64_t temp = chain_.leaf().temp_used();
  EXPECT_GT(temp, 0u);
  // The merge is dropped before the descriptors. Only after both are gone must the temp charge be
  // zero and the files deleted.
  m = ExactRunMerge();
  runs.clear();
  EXPECT_EQ(chain_.leaf().temp_used(), 0u);
  EXPECT_EQ(entries_in(dir_->path()), 0u);
}

}  // namespace
}  // namespace cw
