/*
 * Builds the evidence for a partitioned check. Each partition first becomes an entry through
 * digest_partition_result, whose result digest covers the JSON value of the entry's other members.
 * build_partition_manifest then checks the whole list and the global result digest, and hashes the
 * canonical text of the manifest, written without its root digest, into that root digest.
 * partition_manifest_to_value writes the finished manifest with the root digest. One writer
 * template per record serves every writer type, so the digested form and the emitted form always
 * share member order.
 */
#include "evidence/partition.h"

#include "json/canonical.h"
#include "evidence/digest.h"
#include "json/record_writers.h"
#include "lib/digest_tags.h"
#include "lib/error.h"

namespace cw {
namespace {

// An entry's members; the entry's result digest covers all the others.
template <class Writer>
void write_entry(Writer& w, const PartitionManifestEntry& e, bool with_result_digest) {
  // Member order is fixed here and this template feeds the result digest, so adding, removing or
  // reordering a member changes every entry's result digest.
  w.begin_object();
  w.u64_member("index", e.index);
  w.u64_member("rows", e.rows);
  w.string_member("fingerprint_version", fingerprint_version_text(e.fingerprint_version));
  w.digest32_member("fingerprint_digest", e.fingerprint_digest);
  w.string_member("schema_digest", e.schema_digest);
  w.string_member("contract_source_digest", e.contract_source_digest);
  w.string_member("compiled_plan_digest", e.compiled_plan_digest);
  if (with_result_digest) w.string_member("result_digest", e.result_digest);
  w.end_object();
}

// The manifest's members; the root digest covers all the others.
template <class Writer>
void write_manifest(Writer& w, const PartitionManifest& m, bool with_root_digest) {
  w.begin_object();
  w.string_member("schema", kPartitionManifestSchema);
  w.member("partitions");
  w.begin_array();
  // Entries are always written with their result digests, so the root digest covers each
  // partition's result digest as well.
  for (const PartitionManifestEntry& e : m.partitions) write_entry(w, e, /*with_result_digest=*/true);
  w.end_array();
  w.end_value();
  w.string_member("global_result_digest", m.global_result_digest);
  w.limits_member("resources", m.resources);
  // Left out while the root digest is being computed over the rest, and included only when the
  // finished manifest is emitted.
  if (with_root_digest) w.string_member("root_digest", m.root_digest);
  w.end_object();
}

EngineError manifest_error(const char* message) { return EngineError::invalid_receipt(message); }

}  // namespace

PartitionManifestEntry digest_partition_result(std::uint64_t index, std::optional<FingerprintResult> fingerprint,
                                               const std::string& schema_digest,
                                               const std::string& contract_source_digest,
                                               const std::string& compiled_plan_digest) {
  // A partition whose fingerprint never finished yields no entry at all, rather than an entry with
  // zero rows.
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
  json::ValueWriter fields;
  // result_digest is still empty here and is left out, so the digest covers only the members set
  // above.
  write_entry(fields, e, /*with_result_digest=*/false);
  e.result_digest = digest_json_value(tags::kPartitionResultPrefix, tags::kPartitionResultV1, fields.take());
  return e;
}

PartitionManifest build_partition_manifest(std::vector<PartitionManifestEntry> partitions,
                                           std::string global_result_digest, const ResourceLimits& resources) {
  // An empty list is refused, so `first` below always exists.
  if (partitions.empty()) throw manifest_error("Partition manifest must contain at least one partition");
  check_digest_text(global_result_digest, tags::kResultPrefix, "global partition result");
  const PartitionManifestEntry& first = partitions.front();
  for (std::size_t p = 0; p < partitions.size(); ++p) {
    const PartitionManifestEntry& e = partitions[p];
    // The index must equal the position. For example, indices 0, 2 fail at position 1, and so do
    // 0, 0 or 1, 0, so gaps, duplicates and disorder all end here.
    if (e.index != p) throw manifest_error("Partition indices must be contiguous, unique, and logically ordered");
    if (e.fingerprint_version != DatasetFingerprintVersion::V2)
      throw manifest_error("Partition evidence requires V2 fingerprints");
    check_digest_text(e.schema_digest, tags::kSchemaDigestPrefix, "partition schema");
    check_versioned_digest_text(e.contract_source_digest, tags::kContractV1Prefix, tags::kContractV2Prefix,
                                "partition contract source");
    check_versioned_digest_text(e.compiled_plan_digest, tags::kPlanV1Prefix, tags::kPlanV2Prefix,
                                "partition compiled plan");
    check_digest_text(e.result_digest, tags::kPartitionResultPrefix, "partition result");
    // Every entry is compared with the first. The first passes trivially, so a one-partition
    // manifest needs only the digest-form checks.
    if (e.schema_digest != first.schema_digest || e.contract_source_digest != first.contract_source_digest ||
        e.compiled_plan_digest != first.compiled_plan_digest)
      throw manifest_error("Every partition must bind the same schema, contract, and compiled plan");
  }
  PartitionManifest m;
  // The entries are moved in only after every check has passed. A throw leaves no manifest.
  m.partitions = std::move(partitions);
  m.global_result_digest = std::move(global_result_digest);
  m.resources = resources;
  // This is canonical text, not the JSON value used for entry digests, and it omits root_digest.
  const std::string canonical =
      canonical_record_string([&](CanonicalJsonWriter& w) { write_manifest(w, m, /*with_root_digest=*/false); });
  m.root_digest = digest_text(tags::kPartitionRootPrefix, tags::kPartitionManifestV1, canonical);
  return m;
}

json::Value partition_manifest_to_value(const PartitionManifest& m) {
  json::ValueWriter w;
  // No check is repeated here; the manifest is written exactly as it stands.
  write_manifest(w, m, /*with_root_digest=*/true);
  return w.take();
}

}  // namespace cw
