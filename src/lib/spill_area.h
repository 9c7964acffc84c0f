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
//
// A removal the system refuses cannot fail the call (the last holder may
// let go while an error unwinds) and is not to pass in silence: the area
// says so to the SpillNotices of the call that made it, which the caller
// passes on once the call is over.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/temp_dir.h"

namespace cw {

// What the spill areas of one call have to say once they are gone: the
// folders they could not remove, as texts for people ("Spill folder
// `{path}` could not be removed: {error}; remove it and what it holds").
// Written by whichever thread lets an area go.
class SpillNotices {
 public:
  void folder_left(const std::filesystem::path& folder, int err);
  // The texts so far, in the order they came; empties the list.
  std::vector<std::string> take();

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
};
using SpillNoticesRef = std::shared_ptr<SpillNotices>;

// Makes `notices` those of the calling thread for as long as it lives: the
// areas created on this thread meanwhile report to them, wherever they end.
// The notices that were the thread's before come back when it ends, so a
// call made from within another (a stream's callback) reports to its own.
// The thread's slot is the system's thread-specific data, which, unlike
// the module's own thread-local storage, says so when it cannot be had
// (std::bad_alloc) rather than ending the process.
class SpillNoticesScope {
 public:
  explicit SpillNoticesScope(SpillNoticesRef notices);
  ~SpillNoticesScope();
  SpillNoticesScope(const SpillNoticesScope&) = delete;
  SpillNoticesScope& operator=(const SpillNoticesScope&) = delete;

 private:
  SpillNoticesRef notices_;
  const SpillNoticesRef* previous_;
};

// The notices of the calling thread (null outside every scope), for a
// thread that works for the call to open a scope of its own with.
SpillNoticesRef current_spill_notices();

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
  SpillArea(std::filesystem::path p, SpillNoticesRef notices) : path_(std::move(p)), notices_(std::move(notices)) {}
  std::filesystem::path path_;
  SpillNoticesRef notices_;  // of the thread that made it, when it made it
};

}  // namespace cw
