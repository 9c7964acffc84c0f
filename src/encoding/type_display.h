// The display text of an Arrow data type: the one text that names a type in
// every user-facing message and that the version 1 fingerprint header hashes.
// Its grammar is part of the fingerprint format, so Arrow's own ToString()
// is never used where a user sees a type or a type is hashed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

namespace cw {

// "Int64", "Timestamp(ms, \"UTC\")", "List(non-null Int64, field: 'element')",
// "Struct(\"a\": Int32)", ... Extension types display as their storage type.
std::string type_display(const arrow::DataType& type);

// A field as it appears inside a nested type's text: quoted name, ": ",
// "non-null " when not nullable, the type text, then the metadata text.
std::string field_member_display(const arrow::Field& field);

// The entries of `metadata` (null for none), keys in ascending byte order.
std::map<std::string, std::string> metadata_entries(const arrow::KeyValueMetadata* metadata);

// A field's metadata as the Arrow C interface exports it: its own entries,
// plus the extension name and serialized metadata when its type is an
// extension type. Keys in ascending byte order.
std::map<std::string, std::string> field_metadata_entries(const arrow::Field& field);

}  // namespace cw
