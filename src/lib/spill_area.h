// A spill area: one private directory for the temporary files of one
// operation (exact-state run files, diff partition files, ...).
//
// The directory is ".tmp" + 6 random letters/digits under $TMPDIR (else
// /tmp), created exclusively with mode 0700 at the moment the owner asks
// for it, so that its failure falls at the right step of the operation.
// Files inside are created with O_EXCL and O_NOFOLLOW. The area is shared by
// the states that spill into it and by the files they keep; the directory
// and everything left in it are removed when the last of them lets go, on
// success, error and cancellation alike.
#pragma once

#include <filesystem>
#include <memory>

#include "lib/temp_dir.h"

namespace cw {

class SpillArea;
using SpillAreaRef = std::shared_ptr<const SpillArea>;

class SpillArea {
 public:
  // Creates a new directory under temp_root(); throws EngineError::Io.
  static SpillAreaRef create();
  // Creates a new directory under `base`; throws EngineError::Io.
  static SpillAreaRef create_in(const std::filesystem::path& base);

  SpillArea(const SpillArea&) = delete;
  SpillArea& operator=(const SpillArea&) = delete;
  ~SpillArea();

  const std::filesystem::path& path() const { return path_; }
  // A new, empty file in the area (mode 0600, exclusive, never through a
  // symlink). Throws EngineError::Io.
  CreatedTempFile create_file() const { return create_temp_file_in(path_); }

 private:
  explicit SpillArea(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace cw
