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
inline constexpr std::string_view kSchemaDigestPrefix = "cw-schema-v1:";
inline constexpr std::string_view kPlanV1Prefix = "cw-plan-v1:";
inline constexpr std::string_view kPlanV2Prefix = "cw-plan-v2:";
inline constexpr std::string_view kContractV1Prefix = "cw-contract-v1:";
inline constexpr std::string_view kContractV2Prefix = "cw-contract-v2:";

// ---- hash domain tags: dataset fingerprints ---------------------------------
inline constexpr std::string_view kFingerprintV1 = "cw-fp-v1";
inline constexpr std::string_view kFingerprintV2 = "cw-fp-v2";
inline constexpr std::string_view kSchemaFieldV1 = "cw-schema-field-v1";
inline constexpr std::string_view kFingerprintBodyV1 = "cw-fp-body-v1";
inline constexpr std::string_view kCellV1 = "cw-cell-v1";
inline constexpr std::string_view kFieldV2 = "cw-field-v2";
inline constexpr std::string_view kSchemaV2 = "cw-schema-v2";
inline constexpr std::string_view kFingerprintV2Column = "cw-fp-v2-column";

// ---- hash domain tags: compiled plans and schemas ---------------------------
inline constexpr std::string_view kCompiledPlanV1 = "corbelwick:compiled-plan:v1";
inline constexpr std::string_view kCompiledPlanV2 = "corbelwick:compiled-plan:v2";
inline constexpr std::string_view kCompiledPlanLengthV1 = "corbelwick:compiled-plan:length:v1";
inline constexpr std::string_view kSchemaV1 = "corbelwick:schema:v1";

// ---- hash domain tags: documents --------------------------------------------
inline constexpr std::string_view kContractSourceV1 = "corbelwick:contract-source:v1";
inline constexpr std::string_view kContractSourceV2 = "corbelwick:contract-source:v2";

// ---- hash domain tags: dataset diff -----------------------------------------
inline constexpr std::string_view kDiffRowV2 = "corbelwick:diff-row:v2";
inline constexpr std::string_view kDiffSchemaV2 = "corbelwick:diff-schema:v2";

}  // namespace cw::tags
