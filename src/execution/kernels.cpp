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

namespace cw {

namespace {

// Cells are checked in blocks: a block whose values all pass (one branch-free
// pass, vectorisable) and that holds no null to report is skipped; only a
// block with a candidate is walked cell by cell, so findings keep their cell
// order.
constexpr std::int64_t kBlock = 1024;

constexpr const char* kMsgNull = "Null value is not allowed";
constexpr const char* kMsgNan = "NaN value is not allowed";
constexpr const char* kMsgMin = "Value is below the compiled minimum";
constexpr const char* kMsgMax = "Value is above the compiled maximum";
constexpr const char* kMsgPattern = "Value does not match the required pattern";
constexpr const char* kMsgAllowed = "Value is not in the allowlist";

struct Cells {
  const CompiledColumn& column;
  FindingsCollector& collector;
  std::uint64_t row_offset;
  // Only the array's own validity bitmap marks nulls: an array without one
  // (the Arrow null type included) has no null cells, as in the evaluated
  // counts and the cell encoding.
  Validity validity;
  std::int64_t length;

  bool is_null(std::int64_t i) const { return validity.null(i); }
  // True when [start, end) holds a null.
  bool block_has_null(std::int64_t start, std::int64_t end) const { return validity.has_null(start, end - start); }
  void push(std::string_view rule, std::int64_t i, const char* message) {
    collector.report(rule, column.field->name(), row_offset + static_cast<std::uint64_t>(i),
                     [&] { return message; });
  }
  template <typename F>
  void push_with(std::string_view rule, std::int64_t i, F&& make) {
    collector.report(rule, column.field->name(), row_offset + static_cast<std::uint64_t>(i), make);
  }
  void push_null(std::int64_t i) {
    if (column.rules.not_null) push("not_null", i, kMsgNull);
  }
};

// Only not_null applies to the cells: report the nulls, block by block.
void nulls_only(Cells& c) {
  if (!c.column.rules.not_null) return;
  for (std::int64_t start = 0; start < c.length; start += kBlock) {
    const std::int64_t end = std::min(start + kBlock, c.length);
    if (!c.block_has_null(start, end)) continue;
    for (std::int64_t i = start; i < end; ++i)
      if (c.is_null(i)) c.push_null(i);
  }
}

// Integer-like columns (integers, dates, timestamps): value type T compared
// in domain D (int64 or uint64).
template <typename T, typename D>
void integer_kernel(Cells& c, const T* values, const BoundRange<D>& range) {
  if (!range.has_min && !range.has_max) return nulls_only(c);
  const D lo = range.has_min ? range.min : std::numeric_limits<D>::lowest();
  const D hi = range.has_max ? range.max : std::numeric_limits<D>::max();
  const bool report_nulls = c.column.rules.not_null;
  for (std::int64_t start = 0; start < c.length; start += kBlock) {
    const std::int64_t end = std::min(start + kBlock, c.length);
    bool candidate = report_nulls && c.block_has_null(start, end);
    if (!candidate) {
      unsigned acc = 0;
      for (std::int64_t i = start; i < end; ++i) {
        const D v = static_cast<D>(values[i]);
        acc |= static_cast<unsigned>(v < lo) | static_cast<unsigned>(v > hi);
      }
      candidate = acc != 0;
    }
    if (!candidate) continue;
    for (std::int64_t i = start; i < end; ++i) {
      if (c.is_null(i)) {
        c.push_null(i);
        continue;
      }
      const D v = static_cast<D>(values[i]);
      if (range.has_min && v < range.min) c.push("min", i, kMsgMin);
      if (range.has_max && v > range.max) c.push("max", i, kMsgMax);
    }
  }
}

template <typename F>
void float_kernel(Cells& c, const F* values) {
  const CompiledColumnRules& r = c.column.rules;
  const auto [has_min, has_max, min, max] = bound_range<F>(r);
  const bool report_nan = r.reports_nan();
  if (!has_min && !has_max && !report_nan) return nulls_only(c);
  const F lo = has_min ? min : -std::numeric_limits<F>::infinity();
  const F hi = has_max ? max : std::numeric_limits<F>::infinity();
  const bool report_nulls = r.not_null;
  for (std::int64_t start = 0; start < c.length; start += kBlock) {
    const std::int64_t end = std::min(start + kBlock, c.length);
    bool candidate = report_nulls && c.block_has_null(start, end);
    if (!candidate) {
      // NaN fails both comparisons, so it is a candidate too.
      unsigned acc = 0;
      for (std::int64_t i = start; i < end; ++i) {
        const F v = values[i];
        acc |= static_cast<unsigned>(!(v >= lo)) | static_cast<unsigned>(!(v <= hi));
      }
      candidate = acc != 0;
    }
    if (!candidate) continue;
    for (std::int64_t i = start; i < end; ++i) {
      if (c.is_null(i)) {
        c.push_null(i);
        continue;
      }
      const F v = values[i];
      if (std::isnan(v)) {
        if (report_nan) c.push("nan", i, kMsgNan);
        continue;
      }
      if (has_min && min > v) c.push("min", i, kMsgMin);
      if (has_max && v > max) c.push("max", i, kMsgMax);
    }
  }
}

__int128 load_i128(const std::uint8_t* p) {
  __int128 v;
  std::memcpy(&v, p, 16);
  return v;
}

void decimal_kernel(Cells& c, const std::uint8_t* values) {
  const BoundRange<__int128> range = bound_range<__int128>(c.column.rules);
  if (!range.has_min && !range.has_max) return nulls_only(c);
  for (std::int64_t start = 0; start < c.length; start += kBlock) {
    const std::int64_t end = std::min(start + kBlock, c.length);
    bool candidate = c.column.rules.not_null && c.block_has_null(start, end);
    if (!candidate) {
      unsigned acc = 0;
      for (std::int64_t i = start; i < end; ++i) {
        const __int128 v = load_i128(values + 16 * i);
        acc |= static_cast<unsigned>(range.has_min && v < range.min) |
               static_cast<unsigned>(range.has_max && v > range.max);
      }
      candidate = acc != 0;
    }
    if (!candidate) continue;
    for (std::int64_t i = start; i < end; ++i) {
      if (c.is_null(i)) {
        c.push_null(i);
        continue;
      }
      const __int128 v = load_i128(values + 16 * i);
      if (range.has_min && v < range.min) c.push("min", i, kMsgMin);
      if (range.has_max && v > range.max) c.push("max", i, kMsgMax);
    }
  }
}

// Outcomes of the value rules (pattern, allowed) for short values, memoised
// by value: string columns often repeat a few values, and a repeated value
// then costs one hash and one compare instead of a regular-expression search
// and a set lookup. Full bytes are compared, so a hit is always exact.
class ValueMemo {
 public:
  static constexpr std::size_t kMaxLen = 24;
  struct Key {
    std::uint64_t w[3] = {0, 0, 0};
    std::uint64_t len = 0;
  };
  // Sized to the batch so that many small batches do not pay for a large
  // table each: a power of two from 16 to 1024 slots.
  explicit ValueMemo(std::int64_t batch_length)
      : mask_(std::bit_ceil(static_cast<std::size_t>(std::clamp<std::int64_t>(batch_length / 8, 16, 1024))) - 1),
        slots_(mask_ + 1) {}
  // The zero-padded key of a value of at most kMaxLen bytes. When the
  // caller knows that kMaxLen bytes from the value's start are readable,
  // the words are loaded whole and masked (bytes stored one by one and
  // read back as words would stall the store buffer).
  static Key key_of(std::string_view v, bool overread_ok) {
    Key k;
    k.len = v.size() + 1;  // 0 marks an unused slot
    if (overread_ok) {
      for (std::size_t w = 0; w < 3; ++w) {
        std::uint64_t x;
        std::memcpy(&x, v.data() + 8 * w, 8);
        const std::size_t have = v.size() > 8 * w ? v.size() - 8 * w : 0;
        k.w[w] = have >= 8 ? x : (have == 0 ? 0 : x & ((std::uint64_t{1} << (8 * have)) - 1));
      }
      return k;
    }
    for (std::size_t j = 0; j < v.size(); ++j)
      k.w[j / 8] |= static_cast<std::uint64_t>(static_cast<unsigned char>(v[j])) << (8 * (j % 8));
    return k;
  }
  // The slot of a key; *hit tells whether it holds the key's outcome.
  std::size_t lookup(const Key& k, bool* hit) const {
    std::uint64_t h = (k.w[0] ^ (k.len * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ k.w[1] ^ (h >> 29)) * 0x94D049BB133111EBull;
    h = (h ^ k.w[2] ^ (h >> 32)) * 0xBF58476D1CE4E5B9ull;
    const std::size_t slot = static_cast<std::size_t>((h ^ (h >> 31)) & mask_);
    const Slot& s = slots_[slot];
    *hit = s.key.len == k.len && s.key.w[0] == k.w[0] && s.key.w[1] == k.w[1] && s.key.w[2] == k.w[2];
    return slot;
  }
  std::uint8_t outcome(std::size_t slot) const { return slots_[slot].outcome; }
  void store(std::size_t slot, const Key& k, std::uint8_t outcome) {
    slots_[slot].key = k;
    slots_[slot].outcome = outcome;
  }

 private:
  struct Slot {
    Key key;
    std::uint8_t outcome = 0;
  };
  std::size_t mask_;
  std::vector<Slot> slots_;
};

bool has_text_rules(const CompiledColumnRules& r) {
  return r.pattern || r.allowed || r.min_length || r.max_length;
}

constexpr std::uint8_t kPatternFailed = 1;
constexpr std::uint8_t kAllowedFailed = 2;

// The text rules of one non-null value, in their order.
struct TextRules {
  const re2::RE2* pattern = nullptr;
  const AllowedSet* allowed = nullptr;
  bool has_min_length = false, has_max_length = false;
  std::uint64_t min_length = 0, max_length = 0;
  // True when every value of the batch is ASCII: characters are bytes.
  bool ascii = false;
  mutable std::optional<ValueMemo> memo;

  TextRules(const CompiledColumnRules& r, std::int64_t batch_length) {
    if (r.pattern) pattern = r.pattern->regex.get();
    allowed = r.allowed.get();
    if (r.min_length) has_min_length = true, min_length = *r.min_length;
    if (r.max_length) has_max_length = true, max_length = *r.max_length;
    // A memo pays off only when values can repeat within the batch.
    if ((pattern || allowed) && batch_length >= 64) memo.emplace(batch_length);
  }

  std::uint8_t value_outcome(std::string_view v) const {
    std::uint8_t out = 0;
    if (pattern && !pattern->Match(v, 0, v.size(), re2::RE2::UNANCHORED, nullptr, 0)) out |= kPatternFailed;
    if (allowed && !allowed->contains(v)) out |= kAllowedFailed;
    return out;
  }

  // Called once per non-null text cell. Its speed moved by up to 7% with
  // where the linker happened to place it, so it starts on a cache line.
  [[gnu::aligned(64)]] void check(Cells& c, std::int64_t i, std::string_view v, bool overread_ok = false) const {
    if (pattern || allowed) {
      std::uint8_t outcome;
      if (memo && v.size() <= ValueMemo::kMaxLen) {
        const ValueMemo::Key key = ValueMemo::key_of(v, overread_ok);
        bool hit;
        const std::size_t slot = memo->lookup(key, &hit);
        if (hit) {
          outcome = memo->outcome(slot);
        } else {
          outcome = value_outcome(v);
          memo->store(slot, key, outcome);
        }
      } else {
        outcome = value_outcome(v);
      }
      if (outcome & kPatternFailed) c.push("pattern", i, kMsgPattern);
      if (outcome & kAllowedFailed) c.push("allowed", i, kMsgAllowed);
    }
    if (has_min_length || has_max_length) {
      // A text has at most as many characters as bytes, so a short one
      // passes max_length uncounted. (No lower bound holds unless the batch
      // is ASCII: the bytes are not checked to be UTF-8.)
      if (!has_min_length && v.size() <= max_length) return;
      const std::uint64_t n = ascii ? v.size() : count_utf8_chars(v);
      if (has_min_length && n < min_length)
        c.push_with("min_length", i, [&] {
          return "Value is " + std::to_string(n) + " character(s), shorter than the contract allows";
        });
      if (has_max_length && n > max_length)
        c.push_with("max_length", i, [&] {
          return "Value is " + std::to_string(n) + " character(s), longer than the contract allows";
        });
    }
  }
};

bool all_ascii(const std::uint8_t* p, std::int64_t n) {
  std::uint64_t acc = 0;
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ull) == 0;
}

template <typename O>
void offset_string_kernel(Cells& c, const arrow::ArrayData& data) {
  if (!has_text_rules(c.column.rules)) return nulls_only(c);
  TextRules rules(c.column.rules, c.length);
  if (c.length == 0) return;
  // The offsets were checked where the batch entered the run: every one
  // lies inside the character data and none decreases.
  const O* offsets = fixed_values<O>(data);
  const std::uint8_t* chars = buffer_data(data, 2);
  const std::int64_t data_size = buffer_size(data, 2);
  if (rules.has_min_length || rules.has_max_length)
    rules.ascii = all_ascii(chars + offsets[0], static_cast<std::int64_t>(offsets[c.length] - offsets[0]));
  for (std::int64_t i = 0; i < c.length; ++i) {
    if (c.is_null(i)) {
      c.push_null(i);
      continue;
    }
    const O a = offsets[i];
    rules.check(c, i, std::string_view(reinterpret_cast<const char*>(chars) + a, static_cast<std::size_t>(offsets[i + 1] - a)),
                static_cast<std::int64_t>(a) + static_cast<std::int64_t>(ValueMemo::kMaxLen) <= data_size);
  }
}

void view_string_kernel(Cells& c, const arrow::ArrayData& data) {
  if (!has_text_rules(c.column.rules)) return nulls_only(c);
  const TextRules rules(c.column.rules, c.length);
  for (std::int64_t i = 0; i < c.length; ++i) {
    if (c.is_null(i)) {
      c.push_null(i);
      continue;
    }
    rules.check(c, i, view_cell(data, i));
  }
}

}  // namespace

bool type_matches(const CompiledType& t, const arrow::DataType& type) {
  using K = CompiledTypeKind;
  using T = arrow::Type;
  switch (t.kind) {
    case K::Boolean: return type.id() == T::BOOL;
    case K::I8: return type.id() == T::INT8;
    case K::I16: return type.id() == T::INT16;
    case K::I32: return type.id() == T::INT32;
    case K::I64: return type.id() == T::INT64;
    case K::U8: return type.id() == T::UINT8;
    case K::U16: return type.id() == T::UINT16;
    case K::U32: return type.id() == T::UINT32;
    case K::U64: return type.id() == T::UINT64;
    case K::F32: return type.id() == T::FLOAT;
    case K::F64: return type.id() == T::DOUBLE;
    case K::Date32: return type.id() == T::DATE32;
    case K::Date64: return type.id() == T::DATE64;
    case K::Decimal128: return type.id() == T::DECIMAL128;
    case K::Timestamp:
      return type.id() == T::TIMESTAMP && static_cast<const arrow::TimestampType&>(type).unit() == t.unit;
    case K::Utf8: return type.id() == T::STRING;
    case K::LargeUtf8: return type.id() == T::LARGE_STRING;
    case K::Utf8View: return type.id() == T::STRING_VIEW;
    case K::Binary: return type.id() == T::BINARY;
    case K::LargeBinary: return type.id() == T::LARGE_BINARY;
    case K::BinaryView: return type.id() == T::BINARY_VIEW;
    case K::Nested:
    case K::NullOnly: return true;
  }
  return false;
}

void kernel_type_fault() { internal_fault("kernel is fixed from the compiled Arrow schema"); }
void bound_type_fault() { internal_fault("bound type is fixed by contract compilation"); }

std::uint64_t count_utf8_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

std::uint64_t evaluated_values(const arrow::Array& array) {
  // Counted from the bitmap the kernels read, not from the producer's
  // null count, so the two can never disagree.
  return static_cast<std::uint64_t>(Validity(*array.data()).count_valid(0, array.length()));
}

bool column_rules_read_offsets(const CompiledColumn& column) {
  using K = CompiledTypeKind;
  const K kind = column.column_type.kind;
  return (kind == K::Utf8 || kind == K::LargeUtf8 || kind == K::Utf8View) && has_text_rules(column.rules);
}

void run_column_rules(const CompiledColumn& column, const arrow::Array& array, std::uint64_t row_offset,
                      FindingsCollector& collector) {
  const arrow::ArrayData& data = *array.data();
  if (!type_matches(column.column_type, *data.type)) kernel_type_fault();
  Cells c{column, collector, row_offset, Validity(data), data.length};
  using K = CompiledTypeKind;
  const CompiledColumnRules& r = column.rules;
  switch (column.column_type.kind) {
    case K::I8: return integer_kernel(c, fixed_values<std::int8_t>(data), bound_range<std::int64_t>(r));
    case K::I16: return integer_kernel(c, fixed_values<std::int16_t>(data), bound_range<std::int64_t>(r));
    case K::I32:
    case K::Date32: return integer_kernel(c, fixed_values<std::int32_t>(data), bound_range<std::int64_t>(r));
    case K::I64:
    case K::Date64:
    case K::Timestamp: return integer_kernel(c, fixed_values<std::int64_t>(data), bound_range<std::int64_t>(r));
    case K::U8: return integer_kernel(c, fixed_values<std::uint8_t>(data), bound_range<std::uint64_t>(r));
    case K::U16: return integer_kernel(c, fixed_values<std::uint16_t>(data), bound_range<std::uint64_t>(r));
    case K::U32: return integer_kernel(c, fixed_values<std::uint32_t>(data), bound_range<std::uint64_t>(r));
    case K::U64: return integer_kernel(c, fixed_values<std::uint64_t>(data), bound_range<std::uint64_t>(r));
    case K::F32: return float_kernel(c, fixed_values<float>(data));
    case K::F64: return float_kernel(c, fixed_values<double>(data));
    case K::Decimal128: return decimal_kernel(c, fixed_bytes(data, 16));
    case K::Utf8: return offset_string_kernel<std::int32_t>(c, data);
    case K::LargeUtf8: return offset_string_kernel<std::int64_t>(c, data);
    case K::Utf8View: return view_string_kernel(c, data);
    case K::Boolean:
    case K::Binary:
    case K::LargeBinary:
    case K::BinaryView:
    case K::Nested:
    case K::NullOnly: return nulls_only(c);
  }
}

}  // namespace cw
