// Version 2 schema digest and the running version 2 dataset fingerprint:
// one BLAKE3 hasher per top-level column, fed a column at a time, so that
// batch boundaries leave no trace in the digest.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "encoding/fingerprint.h"
#include "encoding/plan.h"
#include "encoding/staged_hasher.h"
#include "lib/digest.h"

namespace cw {

// Digest of names, order, nullability, types with their parameters and the
// metadata entries named by `metadata_keys`. Throws UnsupportedType for a
// field at any depth whose type has no type code.
Digest32 hash_schema_v2(const arrow::Schema& schema, const std::set<std::string>& metadata_keys);
void hash_field_v2(Blake3& hasher, std::uint64_t position, const arrow::Field& field,
                   const std::set<std::string>& metadata_keys);
void hash_metadata_v2(Blake3& hasher, const arrow::KeyValueMetadata* metadata,
                      const std::set<std::string>& metadata_keys);
// hash_schema_v2 with no metadata keys: the schema input of the schema and
// compiled-plan digests.
Digest32 schema_digest_v2(const arrow::Schema& schema);

class FingerprintV2State {
 public:
  // Throws UnsupportedType for a field without cell encoding.
  FingerprintV2State(std::shared_ptr<arrow::Schema> schema, const FingerprintOptions& options);
  FingerprintV2State(FingerprintV2State&&) noexcept = default;
  FingerprintV2State& operator=(FingerprintV2State&&) noexcept = default;

  // Feeds every cell of the batch; throws SchemaMismatch ("record batch
  // schema changed during V2 fingerprinting") before feeding anything when
  // the batch's schema differs from the state's, and Arrow when its offsets
  // or views point outside their buffers (see check_cell_layout). The
  // state keeps a reference to the batch's arrays until their cells are
  // hashed, a few megabytes' worth at most.
  void update(const arrow::RecordBatch& batch);
  // The fingerprint of everything fed so far; the state is spent.
  FingerprintResult finish();

  std::uint64_t rows() const { return rows_; }
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

 private:
  // Stages and hashes the cells of the batches held so far.
  void stage_pending();

  std::vector<CellEncoder> encoders_;
  std::vector<Blake3> columns_;
  std::shared_ptr<arrow::Schema> schema_;
  Digest32 schema_digest_{};
  std::uint64_t rows_ = 0;
  // Batches are held until their cells make a window of the pipeline, so
  // that a stream of small batches still fills the pool; each column is a
  // stream of the pipeline.
  std::unique_ptr<detail::StagePipeline> pipeline_;
  std::vector<arrow::ArrayDataVector> pending_;
  std::vector<Blake3*> hashers_;
};

FingerprintV2State new_fingerprint_v2_state(std::shared_ptr<arrow::Schema> schema, const FingerprintOptions& options);
void update_fingerprint_v2(FingerprintV2State& state, const arrow::RecordBatch& batch);
FingerprintResult finish_fingerprint_v2(FingerprintV2State&& state);

}  // namespace cw
