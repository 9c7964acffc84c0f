/*
 * Maps a field type to its compiled kind, turning only unsupported-type errors into NullOnly.
 */
#include "analysis/stream.h"

#include "lib/error.h"

namespace cw {

CompiledTypeKind analysis_type_kind(const arrow::DataType& type) {
  try {
    return compiled_type_of(type).kind;
  } catch (const EngineError& e) {
    if (e.kind() != ErrorKind::UnsupportedType) throw;
    return CompiledTypeKind::NullOnly;
  }
}

}  // namespace cw
