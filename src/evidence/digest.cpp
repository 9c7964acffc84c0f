#include "evidence/digest.h"

#include "contract/read.h"
#include "evidence/canonical.h"
#include "lib/digest.h"
#include "lib/error.h"
#include "lib/digest_tags.h"

namespace cw {

ContractSource read_contract_source(std::string_view contract_json) {
  // One parse serves the document and the digest; the document is read
  // first, so a malformed contract fails with the reader's own error.
  const json::Value value = contract::parse_contract_json(contract_json);
  ContractSource out{contract::parse_contract_value(value), {}};
  const bool v2 = out.document.version() == contract::ContractVersion::V2;
  std::string canonical;
  try {
    canonical = canonical_json_bytes(value);
  } catch (const CanonicalJsonError& e) {
    throw EngineError::invalid_contract(e.what());
  }
  out.digest = v2 ? digest_text(tags::kContractV2Prefix, tags::kContractSourceV2, canonical)
                  : digest_text(tags::kContractV1Prefix, tags::kContractSourceV1, canonical);
  return out;
}

std::string digest_contract_source(std::string_view contract_json) {
  return read_contract_source(contract_json).digest;
}

std::string digest_json_value(std::string_view prefix, std::string_view tag, const json::Value& value) {
  return digest_text(prefix, tag, canonical_json_string(value));
}

}  // namespace cw
