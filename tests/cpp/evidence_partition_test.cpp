// The partition manifest: entries, their checks and the root digest. The
// digests are checked against the canonical form of the manifest's own JSON
// value, which is what a verifier holding the returned manifest computes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "json/canonical.h"
#include "evidence/partition.h"
#include "lib/digest.h"
#include "lib/error.h"

namespace {

// Sixty-four lowercase hexadecimal characters, the digest body shared by every prefixed constant
// below; each check in ChecksInOrder breaks one of these valid forms at a time.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSchema = "cw-schema-v1:" + kHex;
const std::string kContract = "cw-contract-v2:" + kHex;
const std::string kPlan = "cw-plan-v2:" + kHex;
const std::string kResult = "cw-result-v1:" + kHex;
// The limits are written into the manifest's resources member, so they reach the root digest;
// LimitsChangeOnlyTheRoot copies them and sets max_samples to 101.
const cw::ResourceLimits kLimits{536870912, 4294967296, 100000, 100};

// All 32 digest bytes are set to the fill byte, and the version is V2 so that the V2-only check
// passes unless a test changes it.
cw::FingerprintResult fingerprint(std::uint8_t fill, std::uint64_t rows) {
  cw::FingerprintResult r;
  r.digest.fill(fill);
  r.rows = rows;
  r.version = cw::kFingerprintV2;
  return r;
}

// Entry i has index i, digest bytes all equal to i and 10 + i rows, and binds the same schema,
// contract and plan, so the list passes every manifest check.
std::vector<cw::PartitionManifestEntry> entries(int n) {
  std::vector<cw::PartitionManifestEntry> out;
  for (int i = 0; i < n; ++i)
    out.push_back(
        cw::digest_partition_result(i, fingerprint(static_cast<std::uint8_t>(i), 10 + i), kSchema, kContract, kPlan));
  return out;
}

// Recomputes a digest from the canonical JSON bytes of a value, independently of the manifest
// builder, so the builder's digests can be checked against what a verifier would compute.
std::string hash_text(std::string_view prefix, std::string_view tag, const cw::json::Value& value) {
  return cw::digest_text(prefix, tag, cw::canonical_json_bytes(value));
}

// Returns the error display text, or an empty string when the manifest builds; every refusal must
// carry ReceiptInvalid.
std::string failure(std::vector<cw::PartitionManifestEntry> list, std::string global = kResult) {
  try {
    (void)cw::build_partition_manifest(std::move(list), std::move(global), kLimits);
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::ReceiptInvalid);
    return e.display();
  }
  return "";
}

// Member names come out in alphabetical order; each digest covers its object's other members but
// not its own text.
TEST(PartitionManifest, DigestsCoverWhatTheManifestShows) {
  const cw::PartitionManifest m = cw::build_partition_manifest(entries(3), kResult, kLimits);
  cw::json::Value value = cw::partition_manifest_to_value(m);
  std::vector<std::string> names;
  for (const auto& member : value.members()) names.push_back(member.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"global_result_digest", "partitions", "resources", "root_digest", "schema"}));
  EXPECT_EQ(value.find("schema")->as_string(), "corbelwick.partition-manifest.v1");
  const auto& parts = value.find("partitions")->items();
  ASSERT_EQ(parts.size(), 3u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    cw::json::Value entry = parts[i];
    EXPECT_EQ(entry.find("index")->number_text(), std::to_string(i));
    EXPECT_EQ(entry.find("rows")->number_text(), std::to_string(10 + i));
    EXPECT_EQ(entry.find("fingerprint_version")->as_string(), "v2");
    EXPECT_EQ(entry.find("fingerprint_digest")->items().size(), 32u);
    const std::string result = entry.find("result_digest")->as_string();
    // The 23-character prefix "cw-partition-result-v1:" plus 64 hex characters gives 87.
    EXPECT_EQ(result.size(), 87u);
    // The result digest is taken over the entry without itself, so it is erased before rehashing.
    entry.erase("result_digest");
    EXPECT_EQ(result, hash_text("cw-partition-result-v1:", "corbelwick:partition-result:v1", entry));
  }
  const std::string root = value.find("root_digest")->as_string();
  // The 21-character prefix "cw-partition-root-v1:" plus 64 hex characters gives 85; the root
  // covers the resources and every entry's result digest.
  EXPECT_EQ(root.size(), 85u);
  value.erase("root_digest");
  EXPECT_EQ(root, hash_text("cw-partition-root-v1:", "corbelwick:partition-manifest:v1", value));
}

TEST(PartitionManifest, LimitsChangeOnlyTheRoot) {
  cw::ResourceLimits other = kLimits;
  other.max_samples = 101;
  const auto a = cw::build_partition_manifest(entries(2), kResult, kLimits);
  const auto b = cw::build_partition_manifest(entries(2), kResult, other);
  EXPECT_NE(a.root_digest, b.root_digest);
  // Partition result digests do not include the limits, so they match even though the roots
  // differ.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(a.partitions[i].result_digest, b.partitions[i].result_digest);
}

// A missing fingerprint is refused while the entry is being digested, and the message names the
// partition index.
TEST(PartitionManifest, UnfinishedFingerprint) {
  try {
    (void)cw::digest_partition_result(4, std::nullopt, kSchema, kContract, kPlan);
    FAIL();
  } catch (const cw::EngineError& e) {
    EXPECT_EQ(e.code(), cw::ErrorCode::CorruptPartition);
    EXPECT_EQ(e.display(), "partition fingerprint 4 was not finalized");
  }
}

// Each case passes every earlier check and breaks only the one named, so the order in which the
// builder checks is pinned down.
TEST(PartitionManifest, ChecksInOrder) {
  EXPECT_EQ(failure({}), "Partition manifest must contain at least one partition");
  EXPECT_EQ(failure(entries(1), "cw-report-v1:" + kHex),
            "Evidence global partition result digest has the wrong prefix");
  EXPECT_EQ(failure(entries(1), kResult + "0"),
            "Evidence global partition result digest must contain 64 lowercase hexadecimal characters");
  {
    auto list = entries(2);
    // Indices 1, 1 are both duplicated and not started at zero.
    list[0].index = 1;
    EXPECT_EQ(failure(list), "Partition indices must be contiguous, unique, and logically ordered");
  }
  {
    auto list = entries(2);
    cw::FingerprintResult v1 = fingerprint(1, 1);
    v1.version = cw::kFingerprintV1;
    list[1] = cw::digest_partition_result(1, v1, kSchema, kContract, kPlan);
    EXPECT_EQ(failure(list), "Partition evidence requires V2 fingerprints");
  }
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(failure({cw::digest_partition_result(0, fingerprint(0, 0), "cw-schema-v1:" + upper, kContract, kPlan)}),
            "Evidence partition schema digest must contain 64 lowercase hexadecimal characters");
  EXPECT_EQ(failure({cw::digest_partition_result(0, fingerprint(0, 0), kSchema, "cw-contract-v3:" + kHex, kPlan)}),
            "Evidence partition contract source digest has an unsupported prefix or malformed digest");
  EXPECT_EQ(failure({cw::digest_partition_result(0, fingerprint(0, 0), kSchema, kContract, "cw-plan-v2:" + upper)}),
            "Evidence partition compiled plan digest has an unsupported prefix or malformed digest");
  {
    auto list = entries(1);
    // A well-formed digest text carrying the global result prefix, so only the prefix check can
    // refuse it.
    list[0].result_digest = kResult;
    EXPECT_EQ(failure(list), "Evidence partition result digest has the wrong prefix");
  }
  {
    auto list = entries(3);
    // A cw-contract-v1 digest passes the per-entry check and is refused only when it is compared
    // with the other entries.
    list[2] = cw::digest_partition_result(2, fingerprint(2, 2), kSchema, "cw-contract-v1:" + kHex, kPlan);
    EXPECT_EQ(failure(list), "Every partition must bind the same schema, contract, and compiled plan");
  }
  // One partition: compared with itself.
  EXPECT_EQ(failure(entries(1)), "");
}

}  // namespace
