/*
 * Reads a contract text once into its parsed document and the JSON value it came from. It then
 * digests the canonical bytes of that value under a prefix and tag chosen by the document's
 * version.
 */
#include "contract/source.h"

#include "contract/read.h"
#include "json/canonical.h"
#include "lib/digest.h"
#include "lib/digest_tags.h"
#include "lib/error.h"

namespace cw {

ContractSource read_contract_source(std::string_view contract_json) {
  // One parse serves the document and the digest.
  json::Value value = contract::parse_contract_json(contract_json);
  contract::ContractDocument document = contract::parse_contract_value(value);
  return ContractSource{std::move(document), std::move(value)};
}

std::string contract_source_digest(const ContractSource& source) {
  std::string canonical;
  try {
    canonical = canonical_json_bytes(source.value);
  } catch (const CanonicalJsonError& e) {
    throw EngineError::invalid_contract(e.what());
  }
  // Any version other than V2 takes the v1 prefix and tag.
  return source.document.version() == contract::ContractVersion::V2
             ? digest_text(tags::kContractV2Prefix, tags::kContractSourceV2, canonical)
             : digest_text(tags::kContractV1Prefix, tags::kContractSourceV1, canonical);
}

}  // namespace cw
