// The display text of an Arrow data type as contract diagnostics write it
// ("Int32", "LargeUtf8", "Timestamp(ms, \"UTC\")", "Decimal128(10, 2)").
#pragma once

#include <string>

#include <arrow/type_fwd.h>

namespace cw {

std::string arrow_type_text(const arrow::DataType& type);

}  // namespace cw
