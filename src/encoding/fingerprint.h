// Dataset fingerprints: results, options, texts, the version 1 hash and the
// one function that fingerprints a whole record-batch stream in either
// version. The version 2 state lives in encoding/v2.h.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "json/value.h"
#include "lib/arrow_util.h"
#include "lib/digest.h"
#include "lib/resource.h"

namespace cw {

inline constexpr std::uint8_t kFingerprintV1 = 0;
inline constexpr std::uint8_t kFingerprintV2 = 1;

struct FingerprintResult {
  Digest32 digest{};
  std::uint64_t rows = 0;
  std::uint8_t version = kFingerprintV1;
};

struct FingerprintOptions {
  // Metadata keys that the V2 schema digest hashes; every caller passes none.
  std::set<std::string> metadata_keys;
  // kFingerprintV2 selects version 2; any other value version 1.
  std::uint8_t version = kFingerprintV1;
  // The accounts of the call the fingerprint runs in, if any: the memory
  // that stages its cells is charged to them (and refused with
  // EngineError::ResourceLimit when it does not fit), and its window is
  // sized by the room they have when the state is made. Read only then.
  const AccountChain* charge_to = nullptr;
};

// "cw-fp-v1:" or "cw-fp-v2:" followed by 64 lowercase hex digits.
std::string format_fingerprint_text(const FingerprintResult& result);

// "v1"/"cw-fp-v1" -> kFingerprintV1, "v2"/"cw-fp-v2" -> kFingerprintV2,
// byte for byte; anything else throws EngineError::InvalidContract
// "Unsupported fingerprint version `{}`; expected v1 or v2".
std::uint8_t parse_fingerprint_version(std::string_view text);

// Fingerprints the whole stream, which is consumed and released whatever
// the outcome. Throws EngineError (UnsupportedType before any batch is
// read, Arrow for stream errors, SchemaMismatch for a changed batch schema).
FingerprintResult fingerprint_record_batch_reader(RecordBatchReaderPtr reader, const FingerprintOptions& options);

// Version 1 pieces for callers that feed rows themselves. The hasher starts
// with the header of `schema`; hash_cell_v1 feeds one cell frame and throws
// EngineError::UnsupportedType (after the tag and column index were fed)
// for a non-null cell without canonical encoding.
Blake3 new_fingerprint_v1_hasher(const arrow::Schema& schema);
void hash_cell_v1(Blake3& hasher, std::uint64_t column, const arrow::Array& array, std::int64_t row);
// The same with a caller-owned buffer reused across cells (no allocation
// per cell once it has grown).
void hash_cell_v1(Blake3& hasher, std::uint64_t column, const arrow::Array& array, std::int64_t row,
                  std::string& scratch);

// The running version 1 fingerprint of a stream whose batches the caller
// reads itself, for operations that compute it in the same pass as their
// own work. The caller checks each batch before update(): its schema is the
// state's, check_batch_structure passed and every column passed
// check_cell_layout. Cells are fed row by row, columns in schema order, as
// hash_cell_v1 feeds them. A column whose type has no canonical encoding is
// not refused up front: its null cells hash as any null and its first
// non-null cell throws UnsupportedType, so a column of such a type that
// holds only nulls passes. The state keeps a reference to the arrays of the
// batches it was given until their cells are hashed, a few megabytes' worth
// at most (each batch at once when a column has no encoding, so that the
// error comes from the update() of its batch). With `charge_to`, the
// memory that stages the cells is charged to those accounts, as
// FingerprintOptions::charge_to says.
class FingerprintV1State {
 public:
  explicit FingerprintV1State(const arrow::Schema& schema, const AccountChain* charge_to = nullptr);
  FingerprintV1State(FingerprintV1State&&) noexcept;
  FingerprintV1State& operator=(FingerprintV1State&&) noexcept;
  ~FingerprintV1State();

  void update(const arrow::RecordBatch& batch);
  // The fingerprint of everything fed so far; the state is spent.
  FingerprintResult finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Engine entry points of fingerprint_arrow and benchmark_fingerprint_arrow
// (no Python objects; the caller parses the version first).
std::string fingerprint_text(RecordBatchReaderPtr reader, std::uint8_t version);
std::string fingerprint_text(RecordBatchReaderPtr reader, std::string_view version);
// {"fingerprint": text, "native_elapsed_ns": nanoseconds of the fingerprint
// computation alone, read from a monotonic clock}.
json::Value benchmark_fingerprint(RecordBatchReaderPtr reader, std::uint8_t version);

namespace detail {

// What both versions check of a batch before feeding any of it: its schema
// is `schema` (else SchemaMismatch with `mismatch`), and its offsets and
// views stay inside their buffers (check_cell_layout), as the encoders read
// them in place.
void check_fingerprint_batch(const arrow::RecordBatch& batch, const arrow::Schema& schema, const char* mismatch);

}  // namespace detail

}  // namespace cw
