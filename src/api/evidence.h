// The evidence family of the front door: check_with_evidence_arrow,
// check_partitions_with_evidence_arrow, assemble_evidence_unchecked_arrow,
// and the dataset fingerprints of fingerprint_arrow and
// benchmark_fingerprint_arrow.
//
// Every function takes the engine's own types and options, runs on the
// calling thread and never touches the interpreter; its result is the
// value the module hands back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/fingerprint.h"
#include "execution/options.h"
#include "json/value.h"
#include "lib/arrow_util.h"
#include "lib/bound_datasets.h"

namespace cw::api {

// The check of api::check with the version 2 fingerprint of the validated
// batches taken in the same pass, and the evidence of that run:
// {"evidence", "report"}.
json::Value check_with_evidence(RecordBatchReaderPtr source, std::string_view contract_json,
                                const ExecutionOptions& options, ReferenceList references);

// The partitions read in order as one dataset on the calling thread, each
// fingerprinted on its own in the same pass: {"manifest", "report"}.
json::Value check_partitions_with_evidence(std::vector<RecordBatchReaderPtr> sources, std::string_view contract_json,
                                           const ExecutionOptions& options, ReferenceList references);

// A supplied report bound again to its data and contract, without checking
// again: the evidence document.
json::Value assemble_evidence_unchecked(RecordBatchReaderPtr source, std::string_view contract_json,
                                        std::string_view report_json);

// The version of a fingerprint from its name ("v1", "v2", ...); the module
// reads it before any data is read.
using cw::parse_fingerprint_version;

// "cw-fp-v1:" or "cw-fp-v2:" and the digest of the whole stream.
std::string fingerprint(RecordBatchReaderPtr source, std::uint8_t version);
// {"fingerprint", "native_elapsed_ns"}.
json::Value benchmark_fingerprint(RecordBatchReaderPtr source, std::uint8_t version);

}  // namespace cw::api
