// The diff of the front door: diff_arrow.
//
// The caller fills the engine's DiffOptions; the texts of the spill policy
// and the output format are read with the parsers below, before any data
// is read. Runs on the calling thread and never touches the interpreter.
#pragma once

#include <string>
#include <vector>

#include "diff/diff.h"
#include "json/value.h"
#include "lib/arrow_util.h"

namespace cw::api {

using cw::parse_diff_output_format;
using cw::parse_spill_policy;

// Added, removed and changed rows by key: the summary of the diff (and,
// with an output, the file of its events). Both readers are consumed.
json::Value diff(RecordBatchReaderPtr before, RecordBatchReaderPtr after, std::vector<std::string> keys,
                 const DiffOptions& options);

}  // namespace cw::api
