// Digest texts over JSON documents: a prefix naming what is digested, then
// 64 lower-case hexadecimal digits of BLAKE3 over a domain tag, its zero
// byte and the canonical JSON bytes of the document.
#pragma once

#include <string>
#include <string_view>

#include "contract/ast.h"
#include "json/value.h"

namespace cw {

// A contract text read once: its document and its source digest,
// "cw-contract-v1:" or "cw-contract-v2:" by the document's version, over the
// canonical form of the whole text. A text that is not a valid contract
// fails with the contract reader's error; a number that cannot be written
// canonically with EngineError::InvalidContract.
struct ContractSource {
  contract::ContractDocument document;
  std::string digest;
};
ContractSource read_contract_source(std::string_view contract_json);

// The digest alone.
std::string digest_contract_source(std::string_view contract_json);

// prefix + hex(BLAKE3(tag, 0x00, canonical bytes of value)); a value that
// cannot be written canonically fails with EngineError::InvalidReceipt.
std::string digest_json_value(std::string_view prefix, std::string_view tag, const json::Value& value);

}  // namespace cw
