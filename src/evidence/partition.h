// The partition manifest "corbelwick.partition-manifest.v1" of a
// partitioned check: one entry per partition binding its version 2
// fingerprint and row count to the run's schema, contract and compiled
// plan, with a result digest of its own; the global result digest of the
// merged report; the call's limits; and a root digest over all of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/fingerprint.h"
#include "evidence/evidence.h"
#include "json/value.h"
#include "lib/digest.h"
#include "lib/resource.h"

namespace cw {

inline constexpr std::string_view kPartitionManifestSchema = "corbelwick.partition-manifest.v1";

struct PartitionManifestEntry {
  std::uint64_t index = 0;
  std::string schema_digest;
  std::string contract_source_digest;
  std::string compiled_plan_digest;
  std::uint64_t rows = 0;
  DatasetFingerprintVersion fingerprint_version = DatasetFingerprintVersion::V2;
  Digest32 fingerprint_digest{};
  std::string result_digest;  // "cw-partition-result-v1:" over the fields above
};

struct PartitionManifest {
  std::vector<PartitionManifestEntry> partitions;
  std::string global_result_digest;
  ResourceLimits resources;
  std::string root_digest;
};

// The entry of the partition at `index`, from its fingerprint slot. An empty
// slot fails with EngineError::CorruptData "partition fingerprint {index}
// was not finalized".
PartitionManifestEntry digest_partition_result(std::uint64_t index, std::optional<FingerprintResult> fingerprint,
                                               const std::string& schema_digest,
                                               const std::string& contract_source_digest,
                                               const std::string& compiled_plan_digest);

// Checks the entries (at least one, indices equal to positions, version 2
// fingerprints, digest forms, one schema, contract and plan for all) and the
// global result digest, then computes the root digest. The first failed
// check is thrown as EngineError::InvalidReceipt.
PartitionManifest build_partition_manifest(std::vector<PartitionManifestEntry> partitions,
                                           std::string global_result_digest, const ResourceLimits& resources);

// The manifest as a JSON value (integers exact).
json::Value partition_manifest_to_value(const PartitionManifest& manifest);

}  // namespace cw
