// Every digest prefix and hash domain tag of the system, once each.
//
// A prefix starts a digest text ("cw-plan-v2:" + 64 hex digits); a domain
// tag starts a hash input and is hashed with its terminating zero byte
// (Blake3::update_tag). Stored receipts, evidence and fingerprints depend on
// these bytes: never change one, add a new version beside it.
#pragma once

#include <string_view>

namespace cw::tags {

// ---- digest text prefixes --------------------------------------------------
inline constexpr std::string_view kFingerprintV1Prefix = "cw-fp-v1:";
inline constexpr std::string_view kFingerprintV2Prefix = "cw-fp-v2:";
inline constexpr std::string_view kPiiFingerprintV2Prefix = "cw-pii-v2:";
inline constexpr std::string_view kSchemaDigestPrefix = "cw-schema-v1:";
inline constexpr std::string_view kPlanV1Prefix = "cw-plan-v1:";
inline constexpr std::string_view kPlanV2Prefix = "cw-plan-v2:";
inline constexpr std::string_view kContractV1Prefix = "cw-contract-v1:";
inline constexpr std::string_view kContractV2Prefix = "cw-contract-v2:";
inline constexpr std::string_view kReportPrefix = "cw-report-v1:";
inline constexpr std::string_view kFindingsPrefix = "cw-findings-v1:";
inline constexpr std::string_view kMetricsPrefix = "cw-metrics-v1:";
inline constexpr std::string_view kResultPrefix = "cw-result-v1:";
inline constexpr std::string_view kPartitionResultPrefix = "cw-partition-result-v1:";
inline constexpr std::string_view kPartitionRootPrefix = "cw-partition-root-v1:";

// ---- hash domain tags: dataset fingerprints ---------------------------------
inline constexpr std::string_view kFingerprintV1 = "cw-fp-v1";
inline constexpr std::string_view kFingerprintV2 = "cw-fp-v2";
inline constexpr std::string_view kSchemaFieldV1 = "cw-schema-field-v1";
inline constexpr std::string_view kFingerprintBodyV1 = "cw-fp-body-v1";
inline constexpr std::string_view kCellV1 = "cw-cell-v1";
inline constexpr std::string_view kFieldV2 = "cw-field-v2";
inline constexpr std::string_view kSchemaV2 = "cw-schema-v2";
inline constexpr std::string_view kFingerprintV2Column = "cw-fp-v2-column";

// ---- hash domain tags: analyses ----------------------------------------------
// Row identities of leakage detection (plain BLAKE3).
inline constexpr std::string_view kLeakageFullRowV2 = "corbelwick:leakage:full-row:v2";
inline constexpr std::string_view kLeakageKeyV2 = "corbelwick:leakage:key:v2";
// Personal-data value fingerprints and key ids (keyed BLAKE3).
inline constexpr std::string_view kPrivacyV2 = "corbelwick:privacy:v2";
inline constexpr std::string_view kPiiKeyIdV2 = "corbelwick:pii-key-id:v2";

// ---- hash domain tags: compiled plans and schemas ---------------------------
inline constexpr std::string_view kCompiledPlanV1 = "corbelwick:compiled-plan:v1";
inline constexpr std::string_view kCompiledPlanV2 = "corbelwick:compiled-plan:v2";
inline constexpr std::string_view kCompiledPlanLengthV1 = "corbelwick:compiled-plan:length:v1";
inline constexpr std::string_view kCompiledPlanReferencesV1 = "corbelwick:compiled-plan:references:v1";
inline constexpr std::string_view kCompiledPlanMonotonicityV1 = "corbelwick:compiled-plan:monotonicity:v1";
inline constexpr std::string_view kCompiledPlanGapDetectionV1 = "corbelwick:compiled-plan:gap-detection:v1";
inline constexpr std::string_view kCompiledPlanMutuallyExclusiveV1 = "corbelwick:compiled-plan:mutually-exclusive:v1";
inline constexpr std::string_view kCompiledPlanSumV1 = "corbelwick:compiled-plan:sum:v1";
inline constexpr std::string_view kCompiledPlanStatisticV1 = "corbelwick:compiled-plan:statistic:v1";
inline constexpr std::string_view kCompiledPlanConditionalUniqueV1 = "corbelwick:compiled-plan:conditional-unique:v1";
inline constexpr std::string_view kCompiledPlanRowCountDeltaV1 = "corbelwick:compiled-plan:row-count-delta:v1";
inline constexpr std::string_view kCompiledPlanBalanceEqualV1 = "corbelwick:compiled-plan:balance-equal:v1";
inline constexpr std::string_view kCompiledPlanDominantValueV1 = "corbelwick:compiled-plan:dominant-value:v1";
inline constexpr std::string_view kSchemaV1 = "corbelwick:schema:v1";

// ---- hash domain tags: documents --------------------------------------------
inline constexpr std::string_view kContractSourceV1 = "corbelwick:contract-source:v1";
inline constexpr std::string_view kContractSourceV2 = "corbelwick:contract-source:v2";
inline constexpr std::string_view kValidationReportV1 = "corbelwick:validation-report:v1";
inline constexpr std::string_view kValidationFindingsV1 = "corbelwick:validation-findings:v1";
inline constexpr std::string_view kValidationMetricsV1 = "corbelwick:validation-metrics:v1";
inline constexpr std::string_view kValidationResultV1 = "corbelwick:validation-result:v1";
inline constexpr std::string_view kEvidenceV2 = "corbelwick:evidence:v2";
inline constexpr std::string_view kPartitionResultV1 = "corbelwick:partition-result:v1";
inline constexpr std::string_view kPartitionManifestV1 = "corbelwick:partition-manifest:v1";

// ---- hash domain tags: signed messages --------------------------------------
// Version 2 receipts sign this tag, its zero byte and the canonical JSON of
// the unsigned receipt. (Version 1 receipts sign the canonical JSON alone.)
inline constexpr std::string_view kReceiptV2 = "corbelwick:receipt:v2";

// ---- hash domain tags: dataset diff -----------------------------------------
inline constexpr std::string_view kDiffRowV2 = "corbelwick:diff-row:v2";
inline constexpr std::string_view kDiffSchemaV2 = "corbelwick:diff-schema:v2";

}  // namespace cw::tags
