/*
 * Checks the debug rendering of each kind of engine error built through the EngineError factory
 * functions. Each kind prints its own structured shape, texts and paths go through the same
 * escaping, and optional parts print as Some or None.
 */
#include "lib/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cw {
namespace {

TEST(EngineErrorDebug, StructuredFormWithTextsQuoted) {
  // Texts appear in the same quoted form as every other message of the engine.
  EXPECT_EQ(EngineError::contract(ErrorCode::ReferenceUnbound, "a \"b\"\n", std::string("$.x")).debug(),
            "Contract { code: ReferenceUnbound, message: \"a \\\"b\\\"\\n\", path: Some(\"$.x\") }");
  EXPECT_EQ(EngineError::contract(ErrorCode::ContractDraft, "m").debug(),
            "Contract { code: ContractDraft, message: \"m\", path: None }");
  // The string is built with an explicit length of 5 so that the embedded NUL is kept. The NUL and
  // the 0x7f byte then come out escaped as the expected text shows.
  EXPECT_EQ(EngineError::io(std::string("nul\0\x7f", 5)).debug(), "Io(\"nul\\0\\u{7f}\")");
  EXPECT_EQ(EngineError::json("expected value", 1, 2).debug(), "Json(\"expected value at line 1 column 2\")");
  EXPECT_EQ(EngineError::resource_limit("memory", 1, 2, 3).debug(),
            "ResourceLimit { resource: \"memory\", requested: 1, used: 2, limit: 3 }");
  EXPECT_EQ(EngineError::utf8(3, std::nullopt).debug(), "Utf8(Utf8Error { valid_up_to: 3, error_len: None })");
  EXPECT_EQ(EngineError::utf8(3, 2).debug(), "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(2) })");
  EXPECT_EQ(EngineError::no_key_columns().debug(), "NoKeyColumns");
  EXPECT_EQ(EngineError::cancelled().debug(), "Cancelled");
}

}  // namespace
}  // namespace cw
