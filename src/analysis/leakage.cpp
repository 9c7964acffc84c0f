#include "analysis/leakage.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "analysis/stream.h"
#include "distinct/exact.h"
#include "encoding/cell_writer.h"
#include "encoding/type_display.h"
#include "lib/blake3_many.h"
#include "lib/bytes.h"
#include "lib/digest_tags.h"
#include "lib/resource.h"
#include "lib/run_context.h"
#include "lib/saturating.h"
#include "lib/spill_area.h"
#include "lib/worker_pool.h"

namespace cw {

namespace {

// Fixed error texts of this file.
EngineError err_leakage_digest_length() { return EngineError::corrupt_data("Leakage identity digest is not 32 bytes"); }
EngineError err_leakage_row_count_overflow() { return EngineError::corrupt_data("Leakage row count overflowed usize"); }
EngineError err_leakage_sample_overflow() { return EngineError::corrupt_data("Leakage sample size overflowed"); }

// Rows whose cells are measured a column at a time before the identities of
// the range are written and hashed; one task of the pool.
constexpr std::int64_t kRowRange = 1024;
// Rows whose identities are computed before they are inserted: 16 ranges,
// 512 KiB of identities.
constexpr std::int64_t kWindowRows = 16 * kRowRange;
// Inputs hashed side by side at most, and the bytes they may take together.
// A longer input is a row's alone: it is written and hashed on the calling
// thread, its memory charged first (IdentityInputs::hash_long), so that a
// task's scratch never holds more than this.
constexpr std::size_t kGroupRows = 64;
constexpr std::size_t kGroupBytes = 64 << 10;
// 32 x max_samples must fit in 64 bits.
constexpr std::uint64_t kMaxLeakageSamples = std::numeric_limits<std::uint64_t>::max() / 32;

// What an identity hashes of each selected column before its cell: the
// position, the field's name, the type's display text and nullability.
std::vector<std::string> identity_headers(const arrow::Schema& schema, const std::vector<int>& selected) {
  std::vector<std::string> out;
  out.reserve(selected.size());
  for (std::size_t p = 0; p < selected.size(); ++p) {
    const arrow::Field& field = *schema.field(selected[p]);
    std::string h;
    append_u64_le(h, p);
    append_framed(h, field.name());
    append_framed(h, type_display(*field.type()));
    h.push_back(field.nullable() ? 1 : 0);
    out.push_back(std::move(h));
  }
  return out;
}

// The hashed input of each row's identity: the domain tag, then per
// selected column its header and its cell's canonical bytes framed by
// their length. The writers of a batch are only read, so ranges of its
// rows can be hashed on several threads at once.
class IdentityInputs {
 public:
  IdentityInputs(LeakageMode mode, const arrow::Schema& schema, const std::vector<int>& selected)
      : selected_(selected), headers_(identity_headers(schema, selected)) {
    tag_ = mode == LeakageMode::FullRow ? tags::kLeakageFullRowV2 : tags::kLeakageKeyV2;
    tag_.push_back('\0');
  }

  void bind(const arrow::RecordBatch& batch) {
    writers_.clear();
    for (const int i : selected_) writers_.emplace_back(*batch.column_data(i));
  }

  // The identities of rows [begin, end) of the bound batch, at out[0 ..
  // end - begin), but for the rows whose input is over kGroupBytes: those
  // are appended to `long_rows`, their identities left for hash_long. The
  // cells of the range are measured a column at a time (the first cell
  // without an encoding fails in that order), then the inputs are written
  // a group at a time and hashed side by side.
  void hash_range(std::int64_t begin, std::int64_t end, Digest32* out, std::vector<std::int64_t>& long_rows) const {
    const auto count = static_cast<std::size_t>(end - begin);
    std::vector<std::uint64_t> lengths(writers_.size() * count);
    for (std::size_t p = 0; p < writers_.size(); ++p) {
      const CellWriter& w = writers_[p];
      std::uint64_t* column = lengths.data() + p * count;
      for (std::int64_t r = begin; r < end; ++r) column[r - begin] = w.measure_cell(r);
    }
    std::string inputs;
    std::size_t ends[kGroupRows];
    std::size_t slots[kGroupRows];
    const std::uint8_t* messages[kGroupRows];
    std::size_t sizes[kGroupRows];
    Digest32 digests[kGroupRows];
    std::size_t k = 0;  // the next row, counted from begin
    while (k < count) {
      std::size_t n = 0, total = 0;
      for (; k < count && n < kGroupRows; ++k) {
        std::uint64_t size = tag_.size();
        for (std::size_t p = 0; p < writers_.size(); ++p) size += headers_[p].size() + 8 + lengths[p * count + k];
        if (size > kGroupBytes) {
          long_rows.push_back(begin + static_cast<std::int64_t>(k));
          continue;
        }
        if (total + size > kGroupBytes) break;
        inputs.resize(total + size);
        write(begin + static_cast<std::int64_t>(k), lengths.data() + k, count,
              reinterpret_cast<std::uint8_t*>(inputs.data()) + total);
        total += size;
        slots[n] = k;
        ends[n++] = total;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        messages[i] = reinterpret_cast<const std::uint8_t*>(inputs.data()) + from;
        sizes[i] = ends[i] - from;
      }
      blake3_hash_many_short(messages, sizes, n, digests);
      for (std::size_t i = 0; i < n; ++i) out[slots[i]] = digests[i];
    }
  }

  // The identity of row r, one whose input hash_range left to this: its
  // input is charged to `account` (EngineError::ResourceLimit when it does
  // not fit), then written and hashed, and let go.
  Digest32 hash_long(std::int64_t r, const AccountChain& account) const {
    std::vector<std::uint64_t> lengths(writers_.size());
    std::uint64_t size = tag_.size();
    for (std::size_t p = 0; p < writers_.size(); ++p) {
      lengths[p] = writers_[p].measure_cell(r);
      size = saturating_add(size, saturating_add(headers_[p].size() + 8, lengths[p]));
    }
    const ResourceReservation memory = reserve_resource(account.accounts, size, ResourceKind::Memory);
    std::vector<std::uint8_t> input(static_cast<std::size_t>(size));
    write(r, lengths.data(), 1, input.data());
    Blake3 h;
    h.update(input.data(), input.size());
    return h.finalize();
  }

 private:
  // The input of row r at q; its cells' lengths at lengths[p * stride].
  void write(std::int64_t r, const std::uint64_t* lengths, std::size_t stride, std::uint8_t* q) const {
    std::memcpy(q, tag_.data(), tag_.size());
    q += tag_.size();
    for (std::size_t p = 0; p < writers_.size(); ++p) {
      std::memcpy(q, headers_[p].data(), headers_[p].size());
      q += headers_[p].size();
      store_le<std::uint64_t>(q, lengths[p * stride]);
      q = writers_[p].write_cell(r, q + 8);
    }
  }

  const std::vector<int>& selected_;
  std::string tag_;
  std::vector<std::string> headers_;
  std::vector<CellWriter> writers_;
};

// Reads one side to its end, inserting one identity per row with the row's
// position in the stream; gives the number of rows. The identities of a
// window of rows are computed on the pool, a range of rows per task, then
// inserted in row order, those of long rows computed as their turn comes;
// a range that fails is reported after the rows before it were inserted,
// as a row-by-row loop would.
std::uint64_t collect_leakage_identities(arrow::RecordBatchReader& reader, const std::vector<int>& selected,
                                         LeakageMode mode, ExactState& set, const CancelFlag& cancel) {
  const std::shared_ptr<arrow::Schema> schema = reader.schema();
  IdentityInputs inputs(mode, *schema, selected);
  const BatchChecks checks{*schema, "record batch schema changed during leakage scanning", &selected, &cancel};

  // The identities of one window, charged to the side's accounts as it
  // first reaches each size.
  std::vector<Digest32> window;
  ResourceReservation window_memory;
  std::vector<std::exception_ptr> failures;
  // Per range, its rows whose identities are left to hash_long, ascending.
  std::vector<std::vector<std::int64_t>> long_rows;
  std::uint64_t row = 0;
  while (auto batch = next_checked_batch(reader, checks)) {
    const std::int64_t n = batch->num_rows();
    inputs.bind(*batch);
    for (std::int64_t w0 = 0; w0 < n; w0 += kWindowRows) {
      const std::int64_t w1 = std::min(n, w0 + kWindowRows);
      const auto rows = static_cast<std::size_t>(w1 - w0);
      if (rows > window.size()) {
        window_memory = ResourceReservation();
        window_memory = reserve_resource(set.account().accounts, 32 * rows, ResourceKind::Memory);
        window.resize(rows);
      }
      const std::size_t ranges = (rows + kRowRange - 1) / kRowRange;
      failures.assign(ranges, nullptr);
      if (long_rows.size() < ranges) long_rows.resize(ranges);
      parallel_for(ranges, [&](std::size_t k) {
        const std::int64_t begin = w0 + static_cast<std::int64_t>(k) * kRowRange;
        long_rows[k].clear();
        try {
          inputs.hash_range(begin, std::min(w1, begin + kRowRange), window.data() + k * kRowRange, long_rows[k]);
        } catch (...) {
          failures[k] = std::current_exception();
        }
      });
      const auto failed = std::find_if(failures.begin(), failures.end(), [](const auto& e) { return e != nullptr; });
      const std::size_t ready = std::min(rows, static_cast<std::size_t>(failed - failures.begin()) * kRowRange);
      std::size_t next_long = 0;  // in the range of row i
      for (std::size_t i = 0; i < ready; ++i) {
        const std::vector<std::int64_t>& range_long = long_rows[i / kRowRange];
        if (i % kRowRange == 0) next_long = 0;
        if (next_long < range_long.size() && range_long[next_long] == w0 + static_cast<std::int64_t>(i)) {
          window[i] = inputs.hash_long(range_long[next_long++], set.account());
        }
        set.insert_bytes(std::string_view(reinterpret_cast<const char*>(window[i].data()), 32), row);
        if (row == std::numeric_limits<std::uint64_t>::max()) throw err_leakage_row_count_overflow();
        ++row;
      }
      if (failed != failures.end()) std::rethrow_exception(*failed);
    }
  }
  return row;
}

struct LeakageIntersection {
  std::vector<Digest32> samples;
  std::uint64_t train_distinct = 0;
  std::uint64_t test_distinct = 0;
  std::uint64_t overlap_count = 0;
};

// Consumes both sets: they and their run files are gone when this returns.
LeakageIntersection intersect_leakage_sets(ExactState train_set, ExactState test_set, std::uint64_t max_samples,
                                           const CancelFlag& cancel) {
  for (ExactState* set : {&train_set, &test_set}) {
    cancel.check();
    spill_exact_run(*set);
    compact_exact_runs(*set);
  }
  if (max_samples > kMaxLeakageSamples) throw err_leakage_sample_overflow();
  const ResourceReservation samples_memory =
      reserve_resource(train_set.account().accounts, 32 * max_samples, ResourceKind::Memory);

  ExactDistinctCursor train{open_exact_run_merge(train_set.runs(), train_set.account(), cancel)};
  ExactDistinctCursor test{open_exact_run_merge(test_set.runs(), test_set.account(), cancel)};
  LeakageIntersection out;
  out.samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_samples, 1024)));
  train.advance();
  test.advance();
  while (train.present && test.present) {
    cancel.check();
    const int c = compare_exact_bytes(train.value.bytes.data(), train.value.bytes.size(), test.value.bytes.data(),
                                      test.value.bytes.size());
    if (c < 0) {
      train.advance();
    } else if (c > 0) {
      test.advance();
    } else {
      if (out.samples.size() < max_samples) {
        if (train.value.kind != ExactValueKind::Bytes) {
          throw EngineError::corrupt_data("Leakage intersection requires byte identities");
        }
        if (train.value.bytes.size() != 32) throw err_leakage_digest_length();
        Digest32 identity;
        std::memcpy(identity.data(), train.value.bytes.data(), 32);
        out.samples.push_back(identity);
      }
      train.advance();
      test.advance();
      out.overlap_count += 1;
    }
  }
  while (train.present) train.advance();
  while (test.present) test.advance();
  out.train_distinct = train.distinct;
  out.test_distinct = test.distinct;
  return out;
}

// The buffer size each side asks for: a quarter of the memory budget in
// identity entries (16 bytes of entry and 32 of value), so that sorting a
// full buffer and merging runs still find memory; never below the exact
// state's own default. A state that is refused this much takes less.
std::uint64_t identity_buffer_entries(std::uint64_t max_memory_bytes) {
  constexpr std::uint64_t kEntryBytes = 16 + 32;
  constexpr std::uint64_t kFloor = 16384;
  return std::max(kFloor, max_memory_bytes / 4 / kEntryBytes);
}

double overlap_rate(std::uint64_t overlap, std::uint64_t distinct) {
  return distinct == 0 ? 0.0 : static_cast<double>(overlap) / static_cast<double>(distinct);
}

}  // namespace

const char* leakage_mode_name(LeakageMode mode) { return mode == LeakageMode::Key ? "key" : "full_row"; }

LeakageResult detect_leakage(RecordBatchReaderPtr train, RecordBatchReaderPtr test, std::vector<std::string> keys,
                             const LeakageOptions& options) {
  const std::shared_ptr<arrow::Schema> train_schema = train->schema();
  const std::shared_ptr<arrow::Schema> test_schema = test->schema();
  const LeakageMode mode = keys.empty() ? LeakageMode::FullRow : LeakageMode::Key;
  std::vector<int> train_columns, test_columns;
  if (mode == LeakageMode::FullRow) {
    if (!train_schema->Equals(*test_schema, /*check_metadata=*/true)) {
      throw EngineError::schema_mismatch("full-row leakage detection requires identical Arrow schemas");
    }
    for (int i = 0; i < train_schema->num_fields(); ++i) train_columns.push_back(i);
    test_columns = train_columns;
  } else {
    train_columns = resolve_key_columns(*train_schema, keys);
    test_columns = resolve_key_columns(*test_schema, keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const arrow::Field& a = *train_schema->field(train_columns[i]);
      const arrow::Field& b = *test_schema->field(test_columns[i]);
      if (a.name() != b.name() || !a.type()->Equals(*b.type(), /*check_metadata=*/true) ||
          a.nullable() != b.nullable()) {
        throw EngineError::schema_mismatch("logical leakage key " + std::to_string(i) +
                                           " has incompatible Arrow fields");
      }
    }
  }

  // Both sides spill into one area; it goes with the last set or run file
  // that holds it.
  const SpillAreaRef area = SpillArea::create();
  const ResourceLimits limits{options.max_memory_bytes, options.max_temp_bytes, kDefaultMaxOutputRecords,
                              options.max_samples};
  const RunContext run{new_root_account(limits)};
  const CancelFlag& cancel = run.cancel;
  // Each side's set is on a child account of its own.
  const std::uint64_t buffer_entries = identity_buffer_entries(options.max_memory_bytes);
  ExactState train_set = new_run_exact_state(ExactValueKind::Bytes, run, area, buffer_entries);
  ExactState test_set = new_run_exact_state(ExactValueKind::Bytes, run, area, buffer_entries);

  LeakageResult result;
  result.mode = mode;
  result.train_rows = collect_leakage_identities(*train, train_columns, mode, train_set, cancel);
  train.reset();
  // The training buffer goes to disk before the test side is read, so that
  // the test side has the whole budget too.
  spill_exact_run(train_set);
  compact_exact_runs(train_set);
  result.test_rows = collect_leakage_identities(*test, test_columns, mode, test_set, cancel);
  test.reset();

  LeakageIntersection common =
      intersect_leakage_sets(std::move(train_set), std::move(test_set), options.max_samples, cancel);
  result.overlap_count = common.overlap_count;
  result.samples = std::move(common.samples);
  result.detected = result.overlap_count > 0;
  result.truncated = result.overlap_count > result.samples.size();
  result.train_overlap_rate = overlap_rate(result.overlap_count, common.train_distinct);
  result.test_overlap_rate = overlap_rate(result.overlap_count, common.test_distinct);
  result.keys = std::move(keys);
  return result;
}

json::Value leakage_result_to_value(const LeakageResult& result) {
  json::Value out = json::Value::object();
  out.set("detected", json::Value::boolean(result.detected));
  out.set("mode", json::Value::string(leakage_mode_name(result.mode)));
  json::Value keys = json::Value::array();
  for (const auto& key : result.keys) keys.push(json::Value::string(key));
  out.set("keys", std::move(keys));
  out.set("train_rows", json::Value::number(result.train_rows));
  out.set("test_rows", json::Value::number(result.test_rows));
  out.set("overlap_count", json::Value::number(result.overlap_count));
  out.set("train_overlap_rate", json::Value::float64(result.train_overlap_rate));
  out.set("test_overlap_rate", json::Value::float64(result.test_overlap_rate));
  json::Value samples = json::Value::array();
  for (const auto& identity : result.samples) samples.push(json::Value::string(to_hex(identity)));
  out.set("sample_fingerprints", std::move(samples));
  out.set("truncated", json::Value::boolean(result.truncated));
  return out;
}

}  // namespace cw
