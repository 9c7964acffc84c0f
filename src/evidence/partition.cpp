#include "evidence/partition.h"

#include "json/canonical.h"
#include "evidence/digest.h"
#include "json/resource_limits.h"
#include "lib/digest_tags.h"
#include "lib/error.h"

namespace cw {
namespace {

json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

// The entry's fields without its result digest: what the result digest
// covers.
json::Value entry_fields(const PartitionManifestEntry& e) {
  json::Value v = json::Value::object();
  v.set("index", json::Value::number(e.index));
  v.set("rows", json::Value::number(e.rows));
  set_fingerprint_members(v, e.fingerprint_version, e.fingerprint_digest);
  v.set("schema_digest", text(e.schema_digest));
  v.set("contract_source_digest", text(e.contract_source_digest));
  v.set("compiled_plan_digest", text(e.compiled_plan_digest));
  return v;
}

json::Value entry_to_value(const PartitionManifestEntry& e) {
  json::Value v = entry_fields(e);
  v.set("result_digest", text(e.result_digest));
  return v;
}

EngineError manifest_error(const char* message) { return EngineError::invalid_receipt(message); }

// The root record through the canonical writer: schema, partitions (each
// entry with its eight fields), global result digest, resources.
std::string root_canonical_bytes(const PartitionManifest& m) {
  CanonicalJsonWriter w;
  w.begin_object();
  w.string_member("schema", kPartitionManifestSchema);
  w.member("partitions");
  w.begin_array();
  for (const PartitionManifestEntry& e : m.partitions) {
    w.begin_object();
    w.u64_member("index", e.index);
    w.string_member("schema_digest", e.schema_digest);
    w.string_member("contract_source_digest", e.contract_source_digest);
    w.string_member("compiled_plan_digest", e.compiled_plan_digest);
    w.u64_member("rows", e.rows);
    w.string_member("fingerprint_version", fingerprint_version_text(e.fingerprint_version));
    w.member("fingerprint_digest");
    w.write_digest32(e.fingerprint_digest.data());
    w.end_value();
    w.string_member("result_digest", e.result_digest);
    w.end_object();
  }
  w.end_array();
  w.end_value();
  w.string_member("global_result_digest", m.global_result_digest);
  w.limits_member("resources", m.resources);
  w.end_object();
  return w.take();
}

}  // namespace

PartitionManifestEntry digest_partition_result(std::uint64_t index, std::optional<FingerprintResult> fingerprint,
                                               const std::string& schema_digest,
                                               const std::string& contract_source_digest,
                                               const std::string& compiled_plan_digest) {
  if (!fingerprint)
    throw EngineError::corrupt_data("partition fingerprint " + std::to_string(index) + " was not finalized");
  PartitionManifestEntry e;
  e.index = index;
  e.schema_digest = schema_digest;
  e.contract_source_digest = contract_source_digest;
  e.compiled_plan_digest = compiled_plan_digest;
  e.rows = fingerprint->rows;
  e.fingerprint_version = fingerprint_version_of(*fingerprint);
  e.fingerprint_digest = fingerprint->digest;
  e.result_digest = digest_json_value(tags::kPartitionResultPrefix, tags::kPartitionResultV1, entry_fields(e));
  return e;
}

PartitionManifest build_partition_manifest(std::vector<PartitionManifestEntry> partitions,
                                           std::string global_result_digest, const ResourceLimits& resources) {
  if (partitions.empty()) throw manifest_error("Partition manifest must contain at least one partition");
  check_digest_text(global_result_digest, tags::kResultPrefix, "global partition result");
  const PartitionManifestEntry& first = partitions.front();
  for (std::size_t p = 0; p < partitions.size(); ++p) {
    const PartitionManifestEntry& e = partitions[p];
    if (e.index != p) throw manifest_error("Partition indices must be contiguous, unique, and logically ordered");
    if (e.fingerprint_version != DatasetFingerprintVersion::V2)
      throw manifest_error("Partition evidence requires V2 fingerprints");
    check_digest_text(e.schema_digest, tags::kSchemaDigestPrefix, "partition schema");
    check_versioned_digest_text(e.contract_source_digest, tags::kContractV1Prefix, tags::kContractV2Prefix,
                                "partition contract source");
    check_versioned_digest_text(e.compiled_plan_digest, tags::kPlanV1Prefix, tags::kPlanV2Prefix,
                                "partition compiled plan");
    check_digest_text(e.result_digest, tags::kPartitionResultPrefix, "partition result");
    if (e.schema_digest != first.schema_digest || e.contract_source_digest != first.contract_source_digest ||
        e.compiled_plan_digest != first.compiled_plan_digest)
      throw manifest_error("Every partition must bind the same schema, contract, and compiled plan");
  }
  PartitionManifest m;
  m.partitions = std::move(partitions);
  m.global_result_digest = std::move(global_result_digest);
  m.resources = resources;
  std::string canonical;
  try {
    canonical = root_canonical_bytes(m);
  } catch (const CanonicalJsonError& e) {
    throw EngineError::invalid_receipt(e.what());
  }
  m.root_digest = digest_text(tags::kPartitionRootPrefix, tags::kPartitionManifestV1, canonical);
  return m;
}

json::Value partition_manifest_to_value(const PartitionManifest& m) {
  json::Array entries;
  entries.reserve(m.partitions.size());
  for (const PartitionManifestEntry& e : m.partitions) entries.push_back(entry_to_value(e));
  json::Value v = json::Value::object();
  v.set("schema", text(kPartitionManifestSchema));
  v.set("partitions", json::Value::array(std::move(entries)));
  v.set("global_result_digest", text(m.global_result_digest));
  resource_limits_to_value(v, m.resources);
  v.set("root_digest", text(m.root_digest));
  return v;
}

}  // namespace cw
