// A contract text read once, and the contract source digest: the digest of
// the text a check was given, which reports, evidence and manifests carry
// beside the plan and schema digests.
#pragma once

#include <string>
#include <string_view>

#include "contract/ast.h"
#include "json/value.h"

namespace cw {

// The document and the JSON value that the source digest is taken over. A
// text that is not a valid contract fails with the contract reader's error.
struct ContractSource {
  contract::ContractDocument document;
  json::Value value;
};
ContractSource read_contract_source(std::string_view contract_json);

// "cw-contract-v1:" or "cw-contract-v2:" by the document's version, over the
// canonical form of the whole text; a number that cannot be written
// canonically fails with EngineError::InvalidContract.
std::string contract_source_digest(const ContractSource& source);

}  // namespace cw
