/*
 * Builds the display text of Arrow types by recursive descent into one shared output string, so
 * the text comes out in call order. append_type unwraps extension types to their storage type and
 * switches on the type id. For child fields it calls back into append_member or append_list_item,
 * which add nullability, the child type and a metadata suffix. The public functions start that
 * descent on an empty string. metadata_entries and field_metadata_entries collect metadata into a
 * key-sorted map, which both the metadata suffix here and the version 2 schema hashing read.
 */
#include "encoding/type_display.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "encoding/plan.h"
#include "json/read.h"
#include "lib/text.h"

namespace cw {
namespace {

// Names, time zones and metadata are written in the one quoted form of
// texts that every message of the module uses.
void append_quoted(std::string& out, std::string_view text) { out += text::quoted(text); }

// Maps a time unit to the suffix shown in parentheses. "?" is returned only for a value outside
// the four listed units.
const char* unit_text(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "s";
    case arrow::TimeUnit::MILLI: return "ms";
    case arrow::TimeUnit::MICRO: return "\xC2\xB5s";  // micro sign, then s
    case arrow::TimeUnit::NANO: return "ns";
  }
  return "?";
}

// ", metadata: {...}" or nothing. A field of an extension type carries the
// extension's name and serialized metadata as the Arrow C interface exports
// them, so a stream shows the same text whether or not its consumer knows
// the extension.
void append_metadata(std::string& out, const arrow::Field& field) {
  // The std::map orders keys by byte value, so the suffix lists entries in that order whatever
  // order the field's metadata holds them in.
  const std::map<std::string, std::string> entries = field_metadata_entries(field);
  // With no entries nothing is appended, so a plain member reads "\"a\": Int32" with no trailing
  // text.
  if (entries.empty()) return;
  out += ", metadata: {";
  // The flag puts ", " only between entries, never before the first.
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append_quoted(out, value);
  }
  out += '}';
}

// This is declared ahead because append_member and append_list_item call it, and it calls them
// back for nested types.
void append_type(std::string& out, const arrow::DataType& type);

// Example: a non-nullable field "a" of type Int32 with no metadata appends the quoted name, then
// ": non-null Int32".
void append_member(std::string& out, const arrow::Field& field) {
  append_quoted(out, field.name());
  out += ": ";
  if (!field.nullable()) out += "non-null ";
  append_type(out, *field.type());
  append_metadata(out, field);
}

// The item of a list-like type: nullability, type, a child name other than
// "item", metadata.
void append_list_item(std::string& out, const arrow::Field& child) {
  if (!child.nullable()) out += "non-null ";
  append_type(out, *child.type());
  // Only a child name other than "item" is shown. A child named "element" yields "List(non-null
  // Int64, field: 'element')". This name is wrapped in single quotes directly, not through
  // append_quoted.
  if (child.name() != "item") {
    out += ", field: '";
    out += child.name();
    out += '\'';
  }
  append_metadata(out, child);
}

// Casts to the concrete decimal type to read its parameters. Precision 10 and scale 2 give
// "Decimal128(10, 2)", and a negative scale keeps its minus sign through std::to_string.
template <typename DecimalT>
void append_decimal(std::string& out, const char* name, const arrow::DataType& type) {
  const auto& d = static_cast<const DecimalT&>(type);
  out += name;
  out += '(';
  out += std::to_string(d.precision());
  out += ", ";
  out += std::to_string(d.scale());
  out += ')';
}

// "Time32(ms)": a type whose one parameter is its time unit.
template <typename UnitT>
void append_unit_type(std::string& out, const char* name, const arrow::DataType& type) {
  out += name;
  out += '(';
  out += unit_text(static_cast<const UnitT&>(type).unit());
  out += ')';
}

void append_type(std::string& out, const arrow::DataType& raw) {
  // Extension types are displayed as their storage type. Their name survives only in a member's
  // metadata suffix, through field_metadata_entries.
  const arrow::DataType& type = storage_type(raw);
  using T = arrow::Type;
  switch (type.id()) {
    case T::NA: out += "Null"; return;
    case T::BOOL: out += "Boolean"; return;
    case T::INT8: out += "Int8"; return;
    case T::INT16: out += "Int16"; return;
    case T::INT32: out += "Int32"; return;
    case T::INT64: out += "Int64"; return;
    case T::UINT8: out += "UInt8"; return;
    case T::UINT16: out += "UInt16"; return;
    case T::UINT32: out += "UInt32"; return;
    case T::UINT64: out += "UInt64"; return;
    case T::HALF_FLOAT: out += "Float16"; return;
    case T::FLOAT: out += "Float32"; return;
    case T::DOUBLE: out += "Float64"; return;
    case T::DATE32: out += "Date32"; return;
    case T::DATE64: out += "Date64"; return;
    case T::STRING: out += "Utf8"; return;
    case T::LARGE_STRING: out += "LargeUtf8"; return;
    case T::STRING_VIEW: out += "Utf8View"; return;
    case T::BINARY: out += "Binary"; return;
    case T::LARGE_BINARY: out += "LargeBinary"; return;
    case T::BINARY_VIEW: out += "BinaryView"; return;
    case T::FIXED_SIZE_BINARY:
      out += "FixedSizeBinary(";
      out += std::to_string(static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
      out += ')';
      return;
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      out += "Timestamp(";
      out += unit_text(ts.unit());
      // An empty time zone is left out: "Timestamp(ms)" versus "Timestamp(ms, \"UTC\")".
      if (!ts.timezone().empty()) {
        out += ", ";
        append_quoted(out, ts.timezone());
      }
      out += ')';
      return;
    }
    case T::TIME32: append_unit_type<arrow::Time32Type>(out, "Time32", type); return;
    case T::TIME64: append_unit_type<arrow::Time64Type>(out, "Time64", type); return;
    case T::DURATION: append_unit_type<arrow::DurationType>(out, "Duration", type); return;
    case T::INTERVAL_MONTHS: out += "Interval(YearMonth)"; return;
    case T::INTERVAL_DAY_TIME: out += "Interval(DayTime)"; return;
    case T::INTERVAL_MONTH_DAY_NANO: out += "Interval(MonthDayNano)"; return;
    case T::DECIMAL32: append_decimal<arrow::Decimal32Type>(out, "Decimal32", type); return;
    case T::DECIMAL64: append_decimal<arrow::Decimal64Type>(out, "Decimal64", type); return;
    case T::DECIMAL128: append_decimal<arrow::Decimal128Type>(out, "Decimal128", type); return;
    case T::DECIMAL256: append_decimal<arrow::Decimal256Type>(out, "Decimal256", type); return;
    case T::LIST:
    case T::LARGE_LIST:
    case T::LIST_VIEW:
    case T::LARGE_LIST_VIEW: {
      // The four list kinds share one child layout at field(0), so only the prefix differs.
      out += type.id() == T::LIST         ? "List("
             : type.id() == T::LARGE_LIST ? "LargeList("
             : type.id() == T::LIST_VIEW  ? "ListView("
                                          : "LargeListView(";
      append_list_item(out, *type.field(0));
      out += ')';
      return;
    }
    // Example: a list size of 3 with a nullable Int32 item gives "FixedSizeList(3 x Int32)".
    case T::FIXED_SIZE_LIST: {
      const auto& fsl = static_cast<const arrow::FixedSizeListType&>(type);
      out += "FixedSizeList(";
      out += std::to_string(fsl.list_size());
      out += " x ";
      append_list_item(out, *fsl.value_field());
      out += ')';
      return;
    }
    case T::STRUCT: {
      out += "Struct(";
      // Members appear in field order with ", " between them. A struct with no fields gives
      // "Struct()".
      for (int k = 0; k < type.num_fields(); ++k) {
        if (k > 0) out += ", ";
        append_member(out, *type.field(k));
      }
      out += ')';
      return;
    }
    case T::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(type);
      out += "Map(";
      // The map's child field is shown as a full member, with its quoted name, unlike list items.
      // The text after it tells sorted keys from unsorted ones.
      append_member(out, *map.value_field());
      out += map.keys_sorted() ? ", sorted)" : ", unsorted)";
      return;
    }
    case T::DICTIONARY: {
      // Only the index type and the value type are shown, with no field names or metadata.
      const auto& dict = static_cast<const arrow::DictionaryType&>(type);
      out += "Dictionary(";
      append_type(out, *dict.index_type());
      out += ", ";
      append_type(out, *dict.value_type());
      out += ')';
      return;
    }
    // Both child fields are shown as members, in their stored order.
    case T::RUN_END_ENCODED: {
      out += "RunEndEncoded(";
      append_member(out, *type.field(0));
      out += ", ";
      append_member(out, *type.field(1));
      out += ')';
      return;
    }
    case T::SPARSE_UNION:
    case T::DENSE_UNION: {
      // Each child is preceded by its type code. Example: a sparse union with codes 0 and 5 gives
      // "Union(Sparse, 0: (...), 5: (...))". The code is cast to int so that it is written as a
      // number rather than as a character.
      const auto& u = static_cast<const arrow::UnionType&>(type);
      out += u.mode() == arrow::UnionMode::SPARSE ? "Union(Sparse" : "Union(Dense";
      for (int k = 0; k < u.num_fields(); ++k) {
        out += ", ";
        out += std::to_string(static_cast<int>(u.type_codes()[k]));
        out += ": (";
        append_member(out, *u.field(k));
        out += ')';
      }
      out += ')';
      return;
    }
    default:
      // Types the Arrow C stream interface cannot carry into this module.
      out += type.name();
      return;
  }
}

}  // namespace

// A null pointer yields an empty map. If a key repeats, the entry with the higher index wins,
// because operator[] overwrites.
std::map<std::string, std::string> metadata_entries(const arrow::KeyValueMetadata* metadata) {
  std::map<std::string, std::string> entries;
  if (metadata) {
    for (std::int64_t k = 0; k < metadata->size(); ++k) entries[metadata->key(k)] = metadata->value(k);
  }
  return entries;
}

std::map<std::string, std::string> field_metadata_entries(const arrow::Field& field) {
  std::map<std::string, std::string> entries = metadata_entries(field.metadata().get());
  // The extension entries overwrite any same-named keys already present in the field's own
  // metadata.
  if (field.type()->id() == arrow::Type::EXTENSION) {
    const auto& ext = static_cast<const arrow::ExtensionType&>(*field.type());
    entries["ARROW:extension:name"] = ext.extension_name();
    entries["ARROW:extension:metadata"] = ext.Serialize();
  }
  return entries;
}

// This is the only entry point for a bare type. No metadata suffix is produced at the top level,
// only for nested members.
std::string type_display(const arrow::DataType& type) {
  std::string out;
  append_type(out, type);
  return out;
}

std::string field_member_display(const arrow::Field& field) {
  std::string out;
  append_member(out, field);
  return out;
}

}  // namespace cw
