#include "execution/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include "encoding/flat_reader.h"
#include "encoding/type_display.h"
#include "execution/kernels.h"
#include "lib/error.h"

namespace cw {

namespace {

constexpr std::int64_t kBlock = 1024;

// ---------------------------------------------------------------------------
// Operand accessors: one per value layout, all with null(j) and get(j).

// The one null test of the cell encoding: the array's own bitmap only.
struct Col : Validity {
  bool may_null = false;
  explicit Col(const arrow::ArrayData& d) : Validity(d), may_null(bits != nullptr) {}
};

template <typename T>
struct PrimCol : Col {
  const T* values;
  explicit PrimCol(const arrow::ArrayData& d) : Col(d), values(fixed_values<T>(d)) {}
  T get(std::int64_t j) const { return values[j]; }
};

struct BoolCol : Col {
  BitValues values;
  explicit BoolCol(const arrow::ArrayData& d) : Col(d), values(d) {}
  bool get(std::int64_t j) const { return values.get(j); }
};

struct DecimalCol : Col {
  const std::uint8_t* values;
  explicit DecimalCol(const arrow::ArrayData& d) : Col(d), values(fixed_bytes(d, 16)) {}
  __int128 get(std::int64_t j) const {
    __int128 v;
    std::memcpy(&v, values + 16 * j, 16);
    return v;
  }
};

// Offsets were checked where the batch entered the run.
template <typename O>
struct StringCol : Col {
  OffsetBytes<O> bytes;
  explicit StringCol(const arrow::ArrayData& d) : Col(d), bytes(d) {}
  std::string_view get(std::int64_t j) const { return bytes.get(j); }
};

struct ViewCol : Col {
  const arrow::ArrayData* data;
  explicit ViewCol(const arrow::ArrayData& d) : Col(d), data(&d) {}
  std::string_view get(std::int64_t j) const { return view_cell(*data, j); }
};

template <typename T>
struct Lit {
  static constexpr bool may_null = false;
  T value;
  bool null(std::int64_t) const { return false; }
  T get(std::int64_t) const { return value; }
};

template <CompareOp OP, typename A, typename B>
inline bool holds(const A& a, const B& b) {
  if constexpr (OP == CompareOp::Eq) return a == b;
  else if constexpr (OP == CompareOp::Ne) return a != b;
  else if constexpr (OP == CompareOp::Lt) return a < b;
  else if constexpr (OP == CompareOp::Lte) return a <= b;
  else if constexpr (OP == CompareOp::Gt) return a > b;
  else return a >= b;
}

RowResult null_outcome(CompareNulls nulls, CompareOp op, bool left_null, bool right_null) {
  switch (nulls) {
    case CompareNulls::Skip: return RowResult::Skipped;
    case CompareNulls::Fail: return RowResult::Fail;
    case CompareNulls::Equal:
      if (op == CompareOp::Eq) return left_null && right_null ? RowResult::Pass : RowResult::Fail;
      if (op == CompareOp::Ne) return left_null != right_null ? RowResult::Pass : RowResult::Fail;
      return RowResult::Fail;
  }
  return RowResult::Fail;
}

// What a sink wants to see of a block.
struct BlockSink {
  virtual ~BlockSink() = default;
  // Called for a block in which some row is not a pass (fail or skipped),
  // or, when wants_pass(), in which some row passes.
  virtual void rows(std::int64_t start, const std::uint8_t* outcomes, std::int64_t n) = 0;
  virtual bool wants_pass() const = 0;
  virtual bool wants_fail() const = 0;
  virtual bool stopped() const { return false; }
};

template <CompareOp OP, typename L, typename R>
void walk(const L& l, const R& r, CompareNulls nulls, std::int64_t length, BlockSink& sink) {
  std::uint8_t out[kBlock];
  const bool may_null = l.may_null || r.may_null;
  for (std::int64_t start = 0; start < length && !sink.stopped(); start += kBlock) {
    const std::int64_t n = std::min(kBlock, length - start);
    unsigned any_fail = 0, any_pass = 0;
    if (!may_null) {
      for (std::int64_t i = 0; i < n; ++i) {
        const bool ok = holds<OP>(l.get(start + i), r.get(start + i));
        out[i] = static_cast<std::uint8_t>(ok);
        any_fail |= !ok;
        any_pass |= ok;
      }
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t j = start + i;
        const bool ln = l.null(j), rn = r.null(j);
        RowResult res;
        if (ln || rn) res = null_outcome(nulls, OP, ln, rn);
        else res = holds<OP>(l.get(j), r.get(j)) ? RowResult::Pass : RowResult::Fail;
        out[i] = static_cast<std::uint8_t>(res);
        any_fail |= res != RowResult::Pass;
        any_pass |= res == RowResult::Pass;
      }
    }
    if ((any_fail && sink.wants_fail()) || (any_pass && sink.wants_pass())) sink.rows(start, out, n);
  }
}

template <typename L, typename R>
void walk_op(CompareOp op, const L& l, const R& r, CompareNulls nulls, std::int64_t length, BlockSink& sink) {
  switch (op) {
    case CompareOp::Eq: return walk<CompareOp::Eq>(l, r, nulls, length, sink);
    case CompareOp::Ne: return walk<CompareOp::Ne>(l, r, nulls, length, sink);
    case CompareOp::Lt: return walk<CompareOp::Lt>(l, r, nulls, length, sink);
    case CompareOp::Lte: return walk<CompareOp::Lte>(l, r, nulls, length, sink);
    case CompareOp::Gt: return walk<CompareOp::Gt>(l, r, nulls, length, sink);
    case CompareOp::Gte: return walk<CompareOp::Gte>(l, r, nulls, length, sink);
  }
}

EngineError relational_type_pair_error(const CompiledComparison& c) {
  auto side = [](const CompiledOperand& o) {
    return o.is_column() ? debug_text(std::optional<CompiledType>(o.column_type))
                         : debug_text(std::optional<CompiledType>());
  };
  return EngineError::unsupported_type("relational execution for " + side(c.left) + " and " + side(c.right));
}

// Row rules compare only the kinds up to the view strings.
bool array_matches(const CompiledType& t, const arrow::DataType& type) {
  return t.kind <= CompiledTypeKind::Utf8View && type_matches(t, type);
}

const arrow::ArrayData& column_data(const BatchColumns& columns, const CompiledOperand& o, const CompiledType& t) {
  if (o.index >= columns.size()) internal_fault("row-rule operand index outside the batch");
  const arrow::ArrayData& d = *columns[o.index]->data();
  if (!array_matches(t, *d.type)) kernel_type_fault();
  return d;
}

// Runs the comparison into a sink, choosing the accessors once.
void evaluate(const CompiledComparison& c, const BatchColumns& columns, BlockSink& sink) {
  using K = CompiledTypeKind;
  if (!c.left.is_column() && !c.right.is_column())
    internal_fault("literal-only comparisons are rejected during compilation");
  const CompiledType& t = c.column_type();
  if (static_cast<std::uint8_t>(t.kind) > static_cast<std::uint8_t>(K::Utf8View)) throw relational_type_pair_error(c);

  const CompiledOperand& col = c.left.is_column() ? c.left : c.right;
  const arrow::ArrayData& a = column_data(columns, col, t);
  const std::int64_t length = a.length;

  // Two columns.
  if (c.left.is_column() && c.right.is_column()) {
    const arrow::ArrayData& b = column_data(columns, c.right, t);
    if (b.length != length) internal_fault("row-rule operands of different lengths");
    auto go = [&](auto l, auto r) { walk_op(c.op, l, r, c.nulls, length, sink); };
    switch (t.kind) {
      case K::Boolean: return go(BoolCol(a), BoolCol(b));
      case K::I8: return go(PrimCol<std::int8_t>(a), PrimCol<std::int8_t>(b));
      case K::I16: return go(PrimCol<std::int16_t>(a), PrimCol<std::int16_t>(b));
      case K::I32:
      case K::Date32: return go(PrimCol<std::int32_t>(a), PrimCol<std::int32_t>(b));
      case K::I64:
      case K::Date64:
      case K::Timestamp: return go(PrimCol<std::int64_t>(a), PrimCol<std::int64_t>(b));
      case K::U8: return go(PrimCol<std::uint8_t>(a), PrimCol<std::uint8_t>(b));
      case K::U16: return go(PrimCol<std::uint16_t>(a), PrimCol<std::uint16_t>(b));
      case K::U32: return go(PrimCol<std::uint32_t>(a), PrimCol<std::uint32_t>(b));
      case K::U64: return go(PrimCol<std::uint64_t>(a), PrimCol<std::uint64_t>(b));
      case K::F32: return go(PrimCol<float>(a), PrimCol<float>(b));
      case K::F64: return go(PrimCol<double>(a), PrimCol<double>(b));
      case K::Decimal128: return go(DecimalCol(a), DecimalCol(b));
      case K::Utf8: return go(StringCol<std::int32_t>(a), StringCol<std::int32_t>(b));
      case K::LargeUtf8: return go(StringCol<std::int64_t>(a), StringCol<std::int64_t>(b));
      case K::Utf8View: return go(ViewCol(a), ViewCol(b));
      default: throw relational_type_pair_error(c);
    }
  }

  // A column and a literal, evaluated as written.
  const CompiledLiteral& lit = c.left.is_column() ? c.right.literal : c.left.literal;
  const bool literal_left = !c.left.is_column();
  auto go = [&](auto column_acc, auto literal_acc) {
    if (literal_left) walk_op(c.op, literal_acc, column_acc, c.nulls, length, sink);
    else walk_op(c.op, column_acc, literal_acc, c.nulls, length, sink);
  };
  using LK = CompiledLiteral::Kind;
  auto need = [&](LK kind) {
    if (lit.kind != kind) throw relational_type_pair_error(c);
  };
  switch (t.kind) {
    case K::Boolean: need(LK::Bool); return go(BoolCol(a), Lit<bool>{lit.bool_value});
    case K::I8: need(LK::Int); return go(PrimCol<std::int8_t>(a), Lit<std::int8_t>{static_cast<std::int8_t>(lit.int_value)});
    case K::I16:
      need(LK::Int);
      return go(PrimCol<std::int16_t>(a), Lit<std::int16_t>{static_cast<std::int16_t>(lit.int_value)});
    case K::I32:
    case K::Date32:
      need(LK::Int);
      return go(PrimCol<std::int32_t>(a), Lit<std::int32_t>{static_cast<std::int32_t>(lit.int_value)});
    case K::I64:
    case K::Date64:
    case K::Timestamp: need(LK::Int); return go(PrimCol<std::int64_t>(a), Lit<std::int64_t>{lit.int_value});
    case K::U8:
      need(LK::UInt);
      return go(PrimCol<std::uint8_t>(a), Lit<std::uint8_t>{static_cast<std::uint8_t>(lit.uint_value)});
    case K::U16:
      need(LK::UInt);
      return go(PrimCol<std::uint16_t>(a), Lit<std::uint16_t>{static_cast<std::uint16_t>(lit.uint_value)});
    case K::U32:
      need(LK::UInt);
      return go(PrimCol<std::uint32_t>(a), Lit<std::uint32_t>{static_cast<std::uint32_t>(lit.uint_value)});
    case K::U64: need(LK::UInt); return go(PrimCol<std::uint64_t>(a), Lit<std::uint64_t>{lit.uint_value});
    case K::F32: need(LK::Float); return go(PrimCol<float>(a), Lit<float>{static_cast<float>(lit.float_value)});
    case K::F64: need(LK::Float); return go(PrimCol<double>(a), Lit<double>{lit.float_value});
    case K::Utf8: need(LK::Utf8); return go(StringCol<std::int32_t>(a), Lit<std::string_view>{lit.text});
    case K::LargeUtf8: need(LK::Utf8); return go(StringCol<std::int64_t>(a), Lit<std::string_view>{lit.text});
    case K::Utf8View: need(LK::Utf8); return go(ViewCol(a), Lit<std::string_view>{lit.text});
    default: throw relational_type_pair_error(c);  // Decimal128 admits no literal
  }
}

// ---------------------------------------------------------------------------
// Sinks

struct CompareSink final : BlockSink {
  const CompiledComparison& comparison;
  const CompiledRowRule& rule;
  FindingsCollector& collector;
  std::uint64_t row_offset;
  const std::string& column;

  CompareSink(const CompiledComparison& c, const CompiledRowRule& r, FindingsCollector& f, std::uint64_t off,
              const std::string& col)
      : comparison(c), rule(r), collector(f), row_offset(off), column(col) {}
  bool wants_pass() const override { return false; }
  bool wants_fail() const override { return true; }
  void rows(std::int64_t start, const std::uint8_t* out, std::int64_t n) override {
    for (std::int64_t i = 0; i < n; ++i) {
      if (out[i] != static_cast<std::uint8_t>(RowResult::Fail)) continue;
      collector.report("compare", column, row_offset + static_cast<std::uint64_t>(start + i),
                       [&] { return "Relational rule `" + rule.name + "` failed"; });
    }
  }
};

struct SelectSink final : BlockSink {
  std::vector<std::uint64_t>& selected;
  explicit SelectSink(std::vector<std::uint64_t>& s) : selected(s) {}
  bool wants_pass() const override { return true; }
  bool wants_fail() const override { return false; }
  void rows(std::int64_t start, const std::uint8_t* out, std::int64_t n) override {
    for (std::int64_t i = 0; i < n; ++i)
      if (out[i] == static_cast<std::uint8_t>(RowResult::Pass)) selected.push_back(static_cast<std::uint64_t>(start + i));
  }
};

// Checks a conditional rule's assertion on the rows its `when` selects.
struct AssertionSink final : BlockSink {
  const CompiledRowRule& rule;
  FindingsCollector& collector;
  std::uint64_t row_offset;
  const arrow::ArrayData& data;
  // By the validity bitmap alone: a column of the Arrow null type has none,
  // so its first selected row meets the unsupported-type error.
  Col validity;
  CompiledType type;
  const CompiledColumnRules& a;
  std::optional<EngineError> error;

  AssertionSink(const CompiledRowRule& r, FindingsCollector& f, std::uint64_t off, const arrow::ArrayData& d)
      : rule(r), collector(f), row_offset(off), data(d), validity(d),
        type(compiled_type_of(*r.assertion_field->type())), a(r.assertion) {}
  bool wants_pass() const override { return true; }
  bool wants_fail() const override { return false; }
  bool stopped() const override { return error.has_value(); }

  void fail(std::int64_t j, const char* check) {
    collector.report("conditional", rule.assertion_field->name(), row_offset + static_cast<std::uint64_t>(j), [&] {
      return "Conditional rule `" + rule.name + "` failed `" + check + "`";
    });
  }
  template <typename D>
  void bounds(std::int64_t j, D v) {
    const BoundRange<D> range = bound_range<D>(a);
    if (range.has_min && v < range.min) fail(j, "min");
    if (range.has_max && v > range.max) fail(j, "max");
  }
  template <typename F>
  void float_value(std::int64_t j, F v) {
    if (std::isnan(v)) {
      if (a.reports_nan()) fail(j, "nan");
      return;
    }
    bounds<F>(j, v);
  }
  void text_value(std::int64_t j, std::string_view v) {
    if (a.pattern && !re2::RE2::PartialMatch(v, *a.pattern->regex)) fail(j, "pattern");
    if (a.allowed && !a.allowed->contains(v)) fail(j, "allowed");
  }

  void check_row(std::int64_t j) {
    if (validity.null(j)) {
      if (a.not_null) fail(j, "not_null");
      return;
    }
    using K = CompiledTypeKind;
    switch (type.kind) {
      case K::Boolean: return;
      case K::I8: return bounds<std::int64_t>(j, PrimCol<std::int8_t>(data).get(j));
      case K::I16: return bounds<std::int64_t>(j, PrimCol<std::int16_t>(data).get(j));
      case K::I32:
      case K::Date32: return bounds<std::int64_t>(j, PrimCol<std::int32_t>(data).get(j));
      case K::I64:
      case K::Date64:
      case K::Timestamp: return bounds<std::int64_t>(j, PrimCol<std::int64_t>(data).get(j));
      case K::U8: return bounds<std::uint64_t>(j, PrimCol<std::uint8_t>(data).get(j));
      case K::U16: return bounds<std::uint64_t>(j, PrimCol<std::uint16_t>(data).get(j));
      case K::U32: return bounds<std::uint64_t>(j, PrimCol<std::uint32_t>(data).get(j));
      case K::U64: return bounds<std::uint64_t>(j, PrimCol<std::uint64_t>(data).get(j));
      case K::F32: return float_value<float>(j, PrimCol<float>(data).get(j));
      case K::F64: return float_value<double>(j, PrimCol<double>(data).get(j));
      case K::Decimal128: return bounds<__int128>(j, DecimalCol(data).get(j));
      case K::Utf8: return text_value(j, StringCol<std::int32_t>(data).get(j));
      case K::LargeUtf8: return text_value(j, StringCol<std::int64_t>(data).get(j));
      case K::Utf8View: return text_value(j, view_cell(data, j));
      default:
        error = EngineError::unsupported_type("conditional assertion for " + type_display(*data.type));
        return;
    }
  }

  void rows(std::int64_t start, const std::uint8_t* out, std::int64_t n) override {
    for (std::int64_t i = 0; i < n && !error; ++i)
      if (out[i] == static_cast<std::uint8_t>(RowResult::Pass)) check_row(start + i);
  }
};

}  // namespace

bool compare_bytes(std::string_view a, std::string_view b, CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Lte: return a <= b;
    case CompareOp::Gt: return a > b;
    case CompareOp::Gte: return a >= b;
  }
  return false;
}

void run_row_rule(const CompiledRowRule& rule, const BatchColumns& columns, std::uint64_t row_offset,
                  FindingsCollector& collector) {
  const CompiledComparison& c = rule.comparison;
  if (rule.tag == CompiledRowRule::Tag::Compare) {
    if (!c.left.is_column() && !c.right.is_column())
      internal_fault("literal-only comparisons are rejected during compilation");
    const std::string& column = c.left.is_column() ? c.left.field->name() : c.right.field->name();
    CompareSink sink(c, rule, collector, row_offset, column);
    evaluate(c, columns, sink);
    return;
  }
  if (rule.assertion_index >= columns.size()) internal_fault("assertion column index outside the batch");
  AssertionSink sink(rule, collector, row_offset, *columns[rule.assertion_index]->data());
  evaluate(c, columns, sink);
  if (sink.error) throw std::move(*sink.error);
}

void relational_select(const CompiledComparison& comparison, const BatchColumns& columns,
                       std::vector<std::uint64_t>& selected) {
  SelectSink sink(selected);
  evaluate(comparison, columns, sink);
}

}  // namespace cw
