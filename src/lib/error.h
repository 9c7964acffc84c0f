// The one error type of the engine. Every subsystem reports failure by
// throwing an EngineError; the module boundary turns it into the Python
// exception of its code. Anything else that escapes (InternalFault, other
// std::exception) is a broken invariant and reaches Python as the panic
// exception, never as one of the module's classes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cw {

enum class ErrorCode : std::uint8_t {
  Arrow = 0,
  Io,
  ContractInvalidJson,
  ContractUnknownField,
  ContractInvalidBound,
  ContractInvalidRatio,
  ContractInvalidType,
  ContractDraft,
  ContractDuplicateRule,
  ContractTypeMismatch,
  ReferenceUnbound,
  SchemaMismatch,
  MissingColumn,
  UnsupportedType,
  DuplicateKey,
  NoKeyColumns,
  ResourceLimit,
  CorruptPartition,
  FingerprintVersion,
  ReceiptInvalid,
  ReceiptInvalidSignature,
  ReceiptUntrustedSigner,
  Cancelled,
};

inline constexpr int kErrorCodeCount = 23;

// "CW_ARROW", ... indexed by the code value.
const char* error_code_string(ErrorCode code);
// "Arrow", "ContractInvalidJson", ... (the debug names).
const char* error_code_debug_name(ErrorCode code);

enum class ErrorKind : std::uint8_t {
  Contract,
  Arrow,
  Io,
  Regex,
  Json,
  Utf8,
  InvalidContract,
  Review,
  MissingColumn,
  UnsupportedType,
  SchemaMismatch,
  DuplicateKey,
  NoKeyColumns,
  CorruptData,
  InvalidReceipt,
  ResourceLimit,
  Cancelled,
};

class EngineError : public std::exception {
 public:
  // Contract {code, message, path}
  static EngineError contract(ErrorCode code, std::string message, std::optional<std::string> path = std::nullopt);
  // Wrapped library errors: the library's own text.
  static EngineError arrow(std::string library_text);
  static EngineError io(std::string library_text);
  // An operating-system error: "{description} (os error {errno})".
  static EngineError io_errno(int err);
  static EngineError io_errno(int err, const std::string& context);
  static EngineError regex(std::string library_text);
  // "Compiled regex exceeds size limit of {} bytes."
  static EngineError regex_size_limit(std::uint64_t limit);
  // A JSON reader or writer error; line 0 means no position.
  static EngineError json(std::string message, std::uint64_t line = 0, std::uint64_t column = 0);
  static EngineError utf8(std::uint64_t valid_up_to, std::optional<std::uint64_t> error_len);
  static EngineError invalid_contract(std::string text);
  static EngineError review(std::string text);
  static EngineError missing_column(std::string column);
  // Payload: the display text of an Arrow type (see encoding/type_display.h).
  static EngineError unsupported_type(std::string type_display);
  static EngineError schema_mismatch(std::string what);
  static EngineError duplicate_key(std::string key_display);
  static EngineError no_key_columns();
  static EngineError corrupt_data(std::string text);
  static EngineError invalid_receipt(std::string text);
  // `resource` must be a string with static lifetime ("memory", ...).
  static EngineError resource_limit(const char* resource, std::uint64_t requested, std::uint64_t used,
                                    std::uint64_t limit);
  static EngineError cancelled();

  ErrorKind kind() const noexcept { return kind_; }
  ErrorCode code() const noexcept;
  // The display text: the Python exception's message.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }
  // One-line structured form; only shown inside internal-fault texts.
  std::string debug() const;
  // True for the variants that wrap a library error.
  bool has_source() const noexcept;

  // Contract payload.
  const std::string& message() const noexcept { return text_; }
  const std::optional<std::string>& path() const noexcept { return path_; }
  // Text payload of the text variants; library text of the wrapped ones.
  const std::string& text() const noexcept { return text_; }
  // Json position.
  std::uint64_t json_line() const noexcept { return a_; }
  std::uint64_t json_column() const noexcept { return b_; }
  // Utf8 payload.
  std::uint64_t utf8_valid_up_to() const noexcept { return a_; }
  std::optional<std::uint64_t> utf8_error_len() const noexcept {
    return has_len_ ? std::optional<std::uint64_t>(b_) : std::nullopt;
  }
  // ResourceLimit payload.
  const char* resource() const noexcept { return resource_; }
  std::uint64_t requested() const noexcept { return a_; }
  std::uint64_t used() const noexcept { return b_; }
  std::uint64_t limit() const noexcept { return c_; }

 private:
  EngineError(ErrorKind kind) : kind_(kind) {}
  void finish();

  ErrorKind kind_;
  ErrorCode contract_code_ = ErrorCode::ContractInvalidJson;
  std::string text_;
  std::optional<std::string> path_;
  const char* resource_ = "";
  std::uint64_t a_ = 0, b_ = 0, c_ = 0;
  bool has_len_ = false;
  std::string display_;
};

// A violated invariant inside the engine. Never caught by engine code; the
// module boundary raises it as the panic exception.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void internal_fault(const std::string& text);

// The text of an operating-system error: "{description} (os error {errno})".
std::string os_error_text(int err);

// Inside a catch (...) block: whether the exception being handled is not a
// C++ exception at all. In practice that is the forced unwind by which
// pthread_exit ends a thread (CPython ends so a daemon thread that wants
// the GIL back once the interpreter finalizes). It must be rethrown, never
// swallowed nor replaced by another exception, or the C library aborts the
// process. (It is told apart this way rather than by a handler of its own
// type, abi::__forced_unwind, which has no object to bind a reference to,
// and which the C++ runtime cannot catch while another exception is being
// handled: a handler that may see it while nested in another must not
// match it at all, so those name the types they handle.)
inline bool handling_foreign_exception() { return !std::current_exception(); }

// Texts that come with the data and leave the module as Python str or as
// JSON strings in an output file. Arrow's import checks the layout of what
// it is given, not its encoding, so malformed UTF-8 can reach them.
enum class DataText : std::uint8_t {
  DiffDisplayKey,  // "Diff display key is not valid UTF-8"
  FieldName,       // "Field name is not valid UTF-8"
  CategoryText,    // "Category text is not valid UTF-8"
  TimeZone,        // "Timestamp time zone is not valid UTF-8"
};

// Throws EngineError::CorruptData with the text of `what` unless `text` is
// well-formed UTF-8.
void require_utf8(std::string_view text, DataText what);

}  // namespace cw
