#include "evidence/digest.h"

#include "contract/read.h"
#include "evidence/canonical.h"
#include "json/parse.h"
#include "lib/digest.h"
#include "lib/error.h"
#include "lib/digest_tags.h"

namespace cw {

std::string digest_contract_source(std::string_view contract_json) {
  // The document is read only for its version; reading it first also makes
  // a malformed contract fail with the reader's own error, so the text
  // parses below.
  const bool v2 = contract::parse_contract_document(contract_json).version() == contract::ContractVersion::V2;
  const json::Value value = json::parse(contract_json);
  std::string canonical;
  try {
    canonical = canonical_json_bytes(value);
  } catch (const CanonicalJsonError& e) {
    throw EngineError::invalid_contract(e.what());
  }
  return v2 ? digest_text(tags::kContractV2Prefix, tags::kContractSourceV2, canonical)
            : digest_text(tags::kContractV1Prefix, tags::kContractSourceV1, canonical);
}

std::string digest_json_value(std::string_view prefix, std::string_view tag, const json::Value& value) {
  return digest_text(prefix, tag, canonical_json_string(value));
}

}  // namespace cw
