/*
 * Names the error codes and kinds and builds EngineError values. Each named constructor sets the
 * kind and its payload fields, then calls finish(), which composes the display text once, so
 * display() and what() only return stored text. code() maps each kind to the code reported
 * outside, and only Contract errors carry a code of their own choosing. debug() renders a
 * structured one-line form from the same fields. Also here: the text of OS errors, the throw of an
 * internal fault and the UTF-8 check for data texts.
 */
#include "lib/error.h"

#include <cstring>
#include <iterator>

#include "lib/text.h"

namespace cw {
namespace {

// Indexed by the ErrorCode value, so the order must follow the enum; a list longer than
// kErrorCodeCount does not compile.
constexpr const char* kCodeStrings[kErrorCodeCount] = {
    "CW_ARROW",
    "CW_IO",
    "CW_CONTRACT_INVALID_JSON",
    "CW_CONTRACT_UNKNOWN_FIELD",
    "CW_CONTRACT_INVALID_BOUND",
    "CW_CONTRACT_INVALID_RATIO",
    "CW_CONTRACT_INVALID_TYPE",
    "CW_DRAFT_CONTRACT",
    "CW_CONTRACT_DUPLICATE_RULE",
    "CW_CONTRACT_TYPE_MISMATCH",
    "CW_REFERENCE_UNBOUND",
    "CW_SCHEMA_MISMATCH",
    "CW_MISSING_COLUMN",
    "CW_UNSUPPORTED_TYPE",
    "CW_DUPLICATE_KEY",
    "CW_NO_KEY_COLUMNS",
    "CW_RESOURCE_LIMIT",
    "CW_CORRUPT_PARTITION",
    "CW_FINGERPRINT_VERSION",
    "CW_RECEIPT_INVALID",
    "CW_RECEIPT_INVALID_SIGNATURE",
    "CW_RECEIPT_UNTRUSTED_SIGNER",
    "CW_CANCELLED",
};

// Same order as kCodeStrings and ErrorCode; debug() prints these names for the code of a Contract
// error.
constexpr const char* kCodeDebugNames[kErrorCodeCount] = {
    "Arrow",
    "Io",
    "ContractInvalidJson",
    "ContractUnknownField",
    "ContractInvalidBound",
    "ContractInvalidRatio",
    "ContractInvalidType",
    "ContractDraft",
    "ContractDuplicateRule",
    "ContractTypeMismatch",
    "ReferenceUnbound",
    "SchemaMismatch",
    "MissingColumn",
    "UnsupportedType",
    "DuplicateKey",
    "NoKeyColumns",
    "ResourceLimit",
    "CorruptPartition",
    "FingerprintVersion",
    "ReceiptInvalid",
    "ReceiptInvalidSignature",
    "ReceiptUntrustedSigner",
    "Cancelled",
};

// The kinds' names in debug texts, in ErrorKind order.
constexpr const char* kKindDebugNames[] = {
    "Contract",       "Arrow",           "Io",           "Regex",         "Json",
    "Utf8",           "InvalidContract", "Review",       "MissingColumn", "UnsupportedType",
    "SchemaMismatch", "DuplicateKey",    "NoKeyColumns", "CorruptData",   "InvalidReceipt",
    "ResourceLimit",  "Cancelled",
};
// Ties the table's length to the last kind, so a name added or dropped without its kind fails to
// compile as long as Cancelled stays last.
static_assert(std::size(kKindDebugNames) == static_cast<std::size_t>(ErrorKind::Cancelled) + 1);

}  // namespace

const char* error_code_string(ErrorCode code) {
  // A value outside the table can only come from a cast; it gets the Cancelled text rather than a
  // read past the array.
  auto i = static_cast<unsigned>(code);
  return i < kErrorCodeCount ? kCodeStrings[i] : "CW_CANCELLED";
}

const char* error_code_debug_name(ErrorCode code) {
  auto i = static_cast<unsigned>(code);
  return i < kErrorCodeCount ? kCodeDebugNames[i] : "Cancelled";
}

// Several kinds share a code: Regex gives ContractInvalidBound, Json, InvalidContract and Review
// give ContractInvalidJson, and Utf8 and CorruptData give CorruptPartition.
ErrorCode EngineError::code() const noexcept {
  switch (kind_) {
    case ErrorKind::Contract: return contract_code_;
    case ErrorKind::Arrow: return ErrorCode::Arrow;
    case ErrorKind::Io: return ErrorCode::Io;
    case ErrorKind::Regex: return ErrorCode::ContractInvalidBound;
    case ErrorKind::Json: return ErrorCode::ContractInvalidJson;
    case ErrorKind::Utf8: return ErrorCode::CorruptPartition;
    case ErrorKind::InvalidContract: return ErrorCode::ContractInvalidJson;
    case ErrorKind::Review: return ErrorCode::ContractInvalidJson;
    case ErrorKind::MissingColumn: return ErrorCode::MissingColumn;
    case ErrorKind::UnsupportedType: return ErrorCode::UnsupportedType;
    case ErrorKind::SchemaMismatch: return ErrorCode::SchemaMismatch;
    case ErrorKind::DuplicateKey: return ErrorCode::DuplicateKey;
    case ErrorKind::NoKeyColumns: return ErrorCode::NoKeyColumns;
    case ErrorKind::CorruptData: return ErrorCode::CorruptPartition;
    case ErrorKind::InvalidReceipt: return ErrorCode::ReceiptInvalid;
    case ErrorKind::ResourceLimit: return ErrorCode::ResourceLimit;
    case ErrorKind::Cancelled: return ErrorCode::Cancelled;
  }
  // Reached only for a kind value outside the enum, since each enumerator returns inside the
  // switch.
  return ErrorCode::Cancelled;
}

// Regex counts as wrapping a library error even when built by regex_size_limit from the engine's
// own text.
bool EngineError::has_source() const noexcept {
  switch (kind_) {
    case ErrorKind::Arrow:
    case ErrorKind::Io:
    case ErrorKind::Regex:
    case ErrorKind::Json:
    case ErrorKind::Utf8: return true;
    default: return false;
  }
}

// Runs once in every constructor, after the payload is set; the text built here is what display()
// and what() return.
void EngineError::finish() {
  switch (kind_) {
    case ErrorKind::Contract:
    case ErrorKind::Arrow:
    case ErrorKind::Io:
    case ErrorKind::Regex:
    case ErrorKind::InvalidContract:
    case ErrorKind::Review:
    case ErrorKind::CorruptData:
    case ErrorKind::InvalidReceipt: display_ = text_; break;
    case ErrorKind::Json:
      display_ = a_ == 0 ? text_ : text_ + " at line " + std::to_string(a_) + " column " + std::to_string(b_);
      break;
    case ErrorKind::Utf8:
      // With a length, utf8(5, 2) shows "invalid utf-8 sequence of 2 bytes from index 5"; without
      // one the input ended inside a sequence.
      display_ = has_len_
                     ? "invalid utf-8 sequence of " + std::to_string(b_) + " bytes from index " + std::to_string(a_)
                     : "incomplete utf-8 byte sequence from index " + std::to_string(a_);
      break;
    case ErrorKind::MissingColumn: display_ = "Key column `" + text_ + "` is missing"; break;
    case ErrorKind::UnsupportedType:
      display_ = "Unsupported Arrow type `" + text_ + "` for canonical fingerprinting";
      break;
    case ErrorKind::SchemaMismatch: display_ = "Schemas differ; " + text_; break;
    case ErrorKind::DuplicateKey: display_ = "Duplicate key `" + text_ + "`; diff keys must be unique"; break;
    case ErrorKind::NoKeyColumns: display_ = "At least one key column is required"; break;
    case ErrorKind::ResourceLimit:
      // For example resource_limit("memory", 100, 900, 950) shows "Resource limit exceeded for
      // memory: requested 100 with 900 used and 950 allowed".
      display_ = std::string("Resource limit exceeded for ") + resource_ + ": requested " + std::to_string(a_) +
                 " with " + std::to_string(b_) + " used and " + std::to_string(c_) + " allowed";
      break;
    case ErrorKind::Cancelled: display_ = "Operation cancelled"; break;
  }
}

// Defines each constructor whose only payload is one text: the text is stored and the display
// built from it.
#define CW_TEXT_CTOR(fn, K)                    \
  EngineError EngineError::fn(std::string t) { \
    EngineError e(ErrorKind::K);               \
    e.text_ = std::move(t);                    \
    e.finish();                                \
    return e;                                  \
  }
CW_TEXT_CTOR(arrow, Arrow)
CW_TEXT_CTOR(io, Io)
CW_TEXT_CTOR(regex, Regex)
CW_TEXT_CTOR(invalid_contract, InvalidContract)
CW_TEXT_CTOR(review, Review)
CW_TEXT_CTOR(missing_column, MissingColumn)
CW_TEXT_CTOR(unsupported_type, UnsupportedType)
CW_TEXT_CTOR(schema_mismatch, SchemaMismatch)
CW_TEXT_CTOR(duplicate_key, DuplicateKey)
CW_TEXT_CTOR(corrupt_data, CorruptData)
CW_TEXT_CTOR(invalid_receipt, InvalidReceipt)
#undef CW_TEXT_CTOR

EngineError EngineError::contract(ErrorCode code, std::string message, std::optional<std::string> path) {
  // The code is stored apart from the kind because code() returns contract_code_ only for Contract
  // errors.
  EngineError e(ErrorKind::Contract);
  e.contract_code_ = code;
  e.text_ = std::move(message);
  e.path_ = std::move(path);
  e.finish();
  return e;
}

// strerror may share one buffer between threads; partition workers build
// I/O errors concurrently.
std::string os_error_text(int err) {
  // Scratch space for strerror_r; the GNU form may return a static string instead of filling it,
  // which is why the returned pointer is read.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  // For errno 2 this gives "No such file or directory (os error 2)".
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

EngineError EngineError::io_errno(int err) { return io(os_error_text(err)); }

// The context goes first: io_errno(2, "open a.parquet") gives "open a.parquet: No such file or
// directory (os error 2)".
EngineError EngineError::io_errno(int err, const std::string& context) {
  return io(context + ": " + os_error_text(err));
}

EngineError EngineError::regex_size_limit(std::uint64_t limit) {
  // Built through regex(), so it has kind Regex and code ContractInvalidBound like a regex library
  // error.
  return regex("Compiled regex exceeds size limit of " + std::to_string(limit) + " bytes.");
}

EngineError EngineError::json(std::string message, std::uint64_t line, std::uint64_t column) {
  EngineError e(ErrorKind::Json);
  e.text_ = std::move(message);
  e.a_ = line;
  e.b_ = column;
  e.finish();
  return e;
}

EngineError EngineError::utf8(std::uint64_t valid_up_to, std::optional<std::uint64_t> error_len) {
  EngineError e(ErrorKind::Utf8);
  e.a_ = valid_up_to;
  e.has_len_ = error_len.has_value();
  // b_ is 0 when no length is known; has_len_, not b_, tells utf8_error_len() whether there is
  // one.
  e.b_ = error_len.value_or(0);
  e.finish();
  return e;
}

EngineError EngineError::no_key_columns() {
  EngineError e(ErrorKind::NoKeyColumns);
  e.finish();
  return e;
}

EngineError EngineError::cancelled() {
  EngineError e(ErrorKind::Cancelled);
  e.finish();
  return e;
}

EngineError EngineError::resource_limit(const char* resource, std::uint64_t requested, std::uint64_t used,
                                        std::uint64_t limit) {
  EngineError e(ErrorKind::ResourceLimit);
  // Only the pointer is stored, not a copy of the text.
  e.resource_ = resource;
  e.a_ = requested;
  e.b_ = used;
  e.c_ = limit;
  e.finish();
  return e;
}

std::string EngineError::debug() const {
  const auto kind = static_cast<std::size_t>(kind_);
  // A kind value outside the enum gets the bare type name rather than an index past the table.
  if (kind >= std::size(kKindDebugNames)) return "EngineError";
  const char* kind_name = kKindDebugNames[kind];
  switch (kind_) {
    case ErrorKind::Contract:
      // For example Contract { code: ContractDuplicateRule, message: "...", path: None }.
      return "Contract { code: " + std::string(error_code_debug_name(contract_code_)) +
             ", message: " + text::quoted(text_) +
             ", path: " + (path_ ? "Some(" + text::quoted(*path_) + ")" : std::string("None")) + " }";
    case ErrorKind::ResourceLimit:
      return std::string("ResourceLimit { resource: ") + text::quoted(resource_) +
             ", requested: " + std::to_string(a_) + ", used: " + std::to_string(b_) + ", limit: " + std::to_string(c_) +
             " }";
    case ErrorKind::Utf8:
      return "Utf8(Utf8Error { valid_up_to: " + std::to_string(a_) +
             ", error_len: " + (has_len_ ? "Some(" + std::to_string(b_) + ")" : std::string("None")) + " })";
    case ErrorKind::NoKeyColumns:
    // These kinds have no payload, so only the name is printed.
    case ErrorKind::Cancelled: return kind_name;
    // The kinds of one text, with the displayed text for Json (which
    // includes the position).
    case ErrorKind::Json: return std::string(kind_name) + "(" + text::quoted(display_) + ")";
    // The raw text_ is printed, not display_, so a missing column shows as MissingColumn("id")
    // without the sentence around it.
    default: return std::string(kind_name) + "(" + text::quoted(text_) + ")";
  }
}

void internal_fault(const std::string& text) { throw InternalFault(text); }

void require_utf8(std::string_view text, DataText what) {
  // Each DataText has its own message, so the error tells which kind of data text was malformed.
  if (text::is_valid_utf8(text)) return;
  switch (what) {
    case DataText::DiffDisplayKey: throw EngineError::corrupt_data("Diff display key is not valid UTF-8");
    case DataText::FieldName: throw EngineError::corrupt_data("Field name is not valid UTF-8");
    case DataText::CategoryText: throw EngineError::corrupt_data("Category text is not valid UTF-8");
    case DataText::TimeZone: throw EngineError::corrupt_data("Timestamp time zone is not valid UTF-8");
  }
  // Reached only for a DataText value outside the enum, since every case throws.
  internal_fault("unknown kind of data text");
}

}  // namespace cw
