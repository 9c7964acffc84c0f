/*
 * Turns one Arrow cell into its canonical bytes by a recursive walk over the value, written once
 * as a template over three sinks. A CountSink only adds up lengths, a PointerSink writes into room
 * the caller sized from that count, and a StringSink appends in one pass, filling each length slot
 * after its item. The measure and write entry points run the same walk, so a count and the bytes
 * written for the same cell agree. Lists of one flat item type are framed in a single loop.
 * FixedItemListWriter and CellWriter add per-array shortcuts, and same_cell compares cells in
 * place when it can.
 */
#include "encoding/cell_writer.h"

#include <arrow/array/array_base.h>
#include <arrow/type.h>

#include "encoding/type_display.h"
#include "lib/error.h"

namespace cw {

namespace {

using Access = CellLayout::Access;

// The error names the type as type_display renders it. walk_value raises it when cell_kind_info
// knows no encoding for a non-null value.
[[noreturn]] void throw_unsupported(const arrow::DataType& type) {
  throw EngineError::unsupported_type(type_display(type));
}

// Each null item takes 9 bytes: length 1, then tag 0x00. Each valid item takes 9 + W bytes. For W
// = 4 and items [5, null], that is 13 + 9 = 22 bytes.
template <std::size_t W>
std::uint8_t* write_fixed_items_of(std::uint8_t* q, CellTag item_tag, const std::uint8_t* values, Validity valid,
                                   std::int64_t first, std::int64_t count) {
  const auto tag = static_cast<std::uint8_t>(item_tag);
  for (std::int64_t k = first; k < first + count; ++k) {
    if (valid.null(k)) {
      store_le<std::uint64_t>(q, 1);
      q[8] = 0x00;
      q += 9;
    } else {
      store_le<std::uint64_t>(q, 1 + W);
      q[8] = tag;
      std::memcpy(q + 9, values + k * static_cast<std::int64_t>(W), W);
      q += 9 + W;
    }
  }
  return q;
}

// Frames items [first, first + count) of one fixed-width type (`width`
// value bytes, cell tag `item_tag`; `values` at the items array's offset)
// as list items: per item its u64 encoding length, then the encoding. Writes
// at most count * (9 + width) bytes from `q`; returns their end.
std::uint8_t* write_fixed_items(std::uint8_t* q, CellTag item_tag, std::size_t width, const std::uint8_t* values,
                                Validity valid, std::int64_t first, std::int64_t count) {
  // Constant widths keep the copies inline.
  switch (width) {
    case 1: return write_fixed_items_of<1>(q, item_tag, values, valid, first, count);
    case 2: return write_fixed_items_of<2>(q, item_tag, values, valid, first, count);
    case 4: return write_fixed_items_of<4>(q, item_tag, values, valid, first, count);
    case 8: return write_fixed_items_of<8>(q, item_tag, values, valid, first, count);
    case 16: return write_fixed_items_of<16>(q, item_tag, values, valid, first, count);
    default: internal_fault("fixed-width items of an unknown width");
  }
}

// ---------------------------------------------------------------------------
// The walk over one value, written through a sink: one that only counts
// (measure), one that writes at a pointer the caller sized (write) and one
// that appends to a string (one pass, lengths filled in after each item).

struct CountSink {
  // Total bytes the walk would produce.
  std::uint64_t n = 0;
  void byte(std::uint8_t) { n += 1; }
  void u64(std::uint64_t) { n += 8; }
  void bytes(const void*, std::size_t len) { n += len; }
  // The 8-byte length slot is counted here; the returned handle is a dummy, because nothing is
  // written later.
  std::uint64_t open_length() {
    n += 8;
    return 0;
  }
  void close_length(std::uint64_t) {}
  void fixed_items(const CellLayout& item, const std::uint8_t*, Validity valid, std::int64_t first,
                   std::int64_t count) {
    // Every item has 8 length bytes and a tag byte; only valid items add value bytes. For 3 items
    // of width 8 with one null: 27 + 16 = 43.
    n += static_cast<std::uint64_t>(count) * 9 +
         static_cast<std::uint64_t>(valid.count_valid(first, count)) * item.width;
  }
};

struct PointerSink {
  std::uint8_t* q;
  void byte(std::uint8_t b) { *q++ = b; }
  void u64(std::uint64_t v) {
    store_le(q, v);
    q += 8;
  }
  void bytes(const void* p, std::size_t len) {
    if (len != 0) std::memcpy(q, p, len);
    q += len;
  }
  // Reserves the slot and returns where it is, so close_length can fill it once the item's bytes
  // are written.
  std::uint8_t* open_length() {
    std::uint8_t* at = q;
    q += 8;
    return at;
  }
  // Stores the bytes written since the slot, not counting the slot itself. If q moved 18 bytes
  // past `at`, the slot holds 10.
  void close_length(std::uint8_t* at) { store_le<std::uint64_t>(at, static_cast<std::uint64_t>(q - at - 8)); }
  void fixed_items(const CellLayout& item, const std::uint8_t* values, Validity valid, std::int64_t first,
                   std::int64_t count) {
    q = write_fixed_items(q, item.tag, item.width, values, valid, first, count);
  }
};

struct StringSink {
  std::string& out;
  void byte(std::uint8_t b) { out.push_back(static_cast<char>(b)); }
  void u64(std::uint64_t v) { append_u64_le(out, v); }
  void bytes(const void* p, std::size_t len) {
    if (len != 0) out.append(static_cast<const char*>(p), len);
  }
  std::size_t open_length() {
    // Returns an index rather than a pointer, because appending to `out` may reallocate and leave
    // a pointer dangling.
    const std::size_t at = out.size();
    out.append(8, '\0');
    return at;
  }
  void close_length(std::size_t at) { store_le<std::uint64_t>(out.data() + at, out.size() - at - 8); }
  void fixed_items(const CellLayout& item, const std::uint8_t* values, Validity valid, std::int64_t first,
                   std::int64_t count) {
    // Sized for items that are all valid, then trimmed.
    const std::size_t at = out.size();
    // `start` is read after the resize, since the resize may move the buffer. The final resize
    // cuts the string at the real end.
    out.resize(at + static_cast<std::size_t>(count) * (9 + item.width));
    auto* const start = reinterpret_cast<std::uint8_t*>(out.data());
    const std::uint8_t* end = write_fixed_items(start + at, item.tag, item.width, values, valid, first, count);
    out.resize(static_cast<std::size_t>(end - start));
  }
};

// Declared ahead because walk_items and walk_value call each other.
template <typename Sink>
void walk_value(const arrow::ArrayData& d, std::int64_t row, Sink& s);

// A null item: its length 1, then the null tag.
template <typename Sink>
void null_item(Sink& s) {
  s.u64(1);
  s.byte(0x00);
}

// List framing: tag, u64 item count, then per item its u64 encoding length
// and encoding. Items of one flat type go in one pass, their type looked up
// once.
template <typename Sink>
void walk_items(CellTag tag, const arrow::ArrayData& items, std::int64_t first, std::int64_t count, Sink& s) {
  s.byte(static_cast<std::uint8_t>(tag));
  s.u64(static_cast<std::uint64_t>(count));
  // An empty list is only its tag and count: 9 bytes.
  if (count == 0) return;
  detail::CellKindInfo item;
  // The fast path covers only item types that have an encoding and are not nested. Any other item
  // type goes through the per-item walk below, which throws on its first non-null item.
  if (detail::cell_kind_info(storage_type(*items.type), item) && !item.nested()) {
    const std::int64_t end = first + count;
    if (item.width > 0) {
      const CellLayout layout{Access::Fixed, item.tag, static_cast<std::uint8_t>(item.width)};
      s.fixed_items(layout, fixed_bytes(items, item.width), Validity(items), first, count);
      return;
    }
    const Validity valid(items);
    const auto item_tag = static_cast<std::uint8_t>(item.tag);
    if (item.kind == CellEncoder::Kind::Boolean) {
      const BitValues bits(items);
      for (std::int64_t j = first; j < end; ++j) {
        if (valid.null(j)) {
          null_item(s);
        } else {
          // The item length 2 covers the tag and the 0/1 byte.
          s.u64(2);
          s.byte(item_tag);
          s.byte(bits.get(j) ? 1 : 0);
        }
      }
      return;
    }
    const BytesReader bytes(items);
    for (std::int64_t j = first; j < end; ++j) {
      if (valid.null(j)) {
        null_item(s);
      } else {
        const std::string_view v = bytes.get(j);
        // The item length covers tag, u64 length and bytes: "ab" gives 11.
        s.u64(9 + v.size());
        s.byte(item_tag);
        s.u64(v.size());
        s.bytes(v.data(), v.size());
      }
    }
    return;
  }
  for (std::int64_t j = first; j < first + count; ++j) {
    // A null item comes out of walk_value as the single byte 0x00, so its slot holds 1, matching
    // null_item.
    const auto at = s.open_length();
    walk_value(items, j, s);
    s.close_length(at);
  }
}

template <typename Sink>
void walk_value(const arrow::ArrayData& d, std::int64_t row, Sink& s) {
  // Only the array's own bitmap counts, and it comes before the type: a
  // null cell of a type without an encoding is the one byte 0x00 too.
  if (cell_is_null(d, row)) {
    s.byte(0x00);
    return;
  }
  detail::CellKindInfo info;
  if (!detail::cell_kind_info(storage_type(*d.type), info)) throw_unsupported(*d.type);
  const auto tag = static_cast<std::uint8_t>(info.tag);
  // `p` is the row with the array's offset added; fixed values, bits and struct children are all
  // read at it.
  const std::int64_t p = d.offset + row;
  if (info.width > 0) {
    s.byte(tag);
    s.bytes(buffer_data(d, 1) + p * info.width, static_cast<std::size_t>(info.width));
    return;
  }
  using K = CellEncoder::Kind;
  switch (info.kind) {
    case K::Boolean:
      s.byte(tag);
      s.byte(arrow::bit_util::GetBit(buffer_data(d, 1), p) ? 1 : 0);
      return;
    case K::Struct:
      s.byte(tag);
      // The field count, then each field framed by its length, in child order.
      s.u64(d.child_data.size());
      for (const auto& child : d.child_data) {
        const auto at = s.open_length();
        walk_value(*child, p, s);
        s.close_length(at);
      }
      return;
    case K::List:
    case K::LargeList:
    case K::FixedSizeList:
    case K::Map: {
      // Maps are lists of their entries.
      const ItemRange r = list_items(d, row);
      walk_items(info.tag, *d.child_data[0], r.first, r.count, s);
      return;
    }
    default: {
      // Strings, binaries and views all take this path: tag, u64 length, then the bytes.
      const std::string_view v = BytesReader(d).get(row);
      s.byte(tag);
      s.u64(v.size());
      s.bytes(v.data(), v.size());
      return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::uint64_t measure_cell_value(const arrow::ArrayData& data, std::int64_t row) {
  CountSink s;
  walk_value(data, row, s);
  // Includes the 0x00 of a null cell.
  return s.n;
}

std::uint8_t* write_cell_value(const arrow::ArrayData& data, std::int64_t row, std::uint8_t* out) {
  PointerSink s{out};
  walk_value(data, row, s);
  // The caller must have made room for measure_cell_value bytes.
  return s.q;
}

void append_cell_value(const arrow::ArrayData& data, std::int64_t row, std::string& out) {
  StringSink s{out};
  // Appends without a separate measure; on a throw, `out` keeps what was already appended.
  walk_value(data, row, s);
}

void append_cell_value(const arrow::Array& array, std::int64_t row, std::string& out) {
  append_cell_value(*array.data(), row, out);
}

void encode_nested_cell_value(CellTag tag, const arrow::ArrayData& items, std::int64_t first, std::int64_t count,
                              std::string& out) {
  // Frames a range of items as a list with the given tag, for callers that hold the items but no
  // list array.
  StringSink s{out};
  walk_items(tag, items, first, count, s);
}

// ---------------------------------------------------------------------------

FixedItemListWriter::FixedItemListWriter(const arrow::ArrayData& d) : offset_(d.offset) {
  const CellLayout layout = cell_layout_of(*d.type);
  // Only List, LargeList and FixedSizeList with fixed-width items get this layout.
  if (layout.access != Access::FixedItemList) internal_fault("FixedItemListWriter on a list of non-fixed-width items");
  const arrow::ArrayData& items = *d.child_data[0];
  tag_ = layout.tag;
  item_tag_ = cell_layout_of(*items.type).tag;
  width_ = layout.width;
  item_valid_ = Validity(items);
  values_ = fixed_bytes(items, layout.width);
  // Exactly one source of item ranges is set here, and items() picks by which one it is. List uses
  // 32-bit offsets, LargeList 64-bit offsets, and anything else the fixed list_size.
  switch (layout.tag) {
    case CellTag::List: off32_ = reinterpret_cast<const std::int32_t*>(buffer_data(d, 1)); break;
    case CellTag::LargeList: off64_ = reinterpret_cast<const std::int64_t*>(buffer_data(d, 1)); break;
    default: list_size_ = static_cast<const arrow::FixedSizeListType&>(storage_type(*d.type)).list_size(); break;
  }
}

std::uint8_t* FixedItemListWriter::write(std::int64_t row, std::uint8_t* q) const {
  const ItemRange range = items(row);
  // The header is the tag plus the u64 item count, 9 bytes, before the items.
  q[0] = static_cast<std::uint8_t>(tag_);
  store_le<std::uint64_t>(q + 1, static_cast<std::uint64_t>(range.count));
  q += 9;
  // Dispatched here rather than through write_fixed_items, which the
  // compiler does not inline into this per-row call.
  switch (width_) {
    case 1: return write_fixed_items_of<1>(q, item_tag_, values_, item_valid_, range.first, range.count);
    case 2: return write_fixed_items_of<2>(q, item_tag_, values_, item_valid_, range.first, range.count);
    case 4: return write_fixed_items_of<4>(q, item_tag_, values_, item_valid_, range.first, range.count);
    case 8: return write_fixed_items_of<8>(q, item_tag_, values_, item_valid_, range.first, range.count);
    default: return write_fixed_items_of<16>(q, item_tag_, values_, item_valid_, range.first, range.count);
  }
}

// ---------------------------------------------------------------------------

CellWriter::CellWriter(const arrow::ArrayData& data) : data_(&data), valid_(data), layout_(cell_layout_of(*data.type)) {
  // Each access kind caches only what its inline path reads. Nested and Unsupported cache nothing
  // and fall back to the full walk for every cell.
  switch (layout_.access) {
    case Access::Fixed: values_ = fixed_bytes(data, layout_.width); break;
    case Access::Boolean: values_ = buffer_data(data, 1); break;
    case Access::Bytes: bytes_ = BytesReader(data); break;
    case Access::FixedItemList: lists_ = FixedItemListWriter(data); break;
    case Access::Nested:
    case Access::Unsupported: break;
  }
}

bool CellWriter::same_cell(const CellWriter& a, std::int64_t ra, const CellWriter& b, std::int64_t rb,
                           std::string& scratch_a, std::string& scratch_b) {
  const bool na = a.null(ra), nb = b.null(rb);
  // Null equals only null, so the contents are never read here.
  if (na || nb) return na == nb;
  // With the same access and tag, the values can be compared in place without encoding them.
  if (a.layout_.access == b.layout_.access && a.layout_.tag == b.layout_.tag) {
    switch (a.layout_.access) {
      case Access::Fixed:
        // values_ already sits at the array's offset, so the row indexes it directly.
        return same_fixed_value(a.values_ + ra * a.layout_.width, b.values_ + rb * b.layout_.width, a.layout_.width);
      case Access::Boolean:
        // values_ is the raw bit buffer here, so the array offset is added.
        return arrow::bit_util::GetBit(a.values_, a.data_->offset + ra) ==
               arrow::bit_util::GetBit(b.values_, b.data_->offset + rb);
      case Access::Bytes: return a.bytes_.get(ra) == b.bytes_.get(rb);
      default: break;
    }
  }
  // Cleared so that earlier contents of the scratch buffers do not take part in the comparison.
  scratch_a.clear();
  scratch_b.clear();
  a.append(ra, scratch_a);
  b.append(rb, scratch_b);
  // Cells whose tags differ fail here, because every non-null encoding starts with its tag byte.
  return scratch_a == scratch_b;
}

}  // namespace cw
