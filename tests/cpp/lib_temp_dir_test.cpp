// Spill directories: where they go, who may enter them, and that they
// disappear with everything in them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib/error.h"
#include "lib/spill_area.h"
#include "lib/temp_dir.h"
#include "support/distinct_support.h"

namespace cw {
namespace {

using testing_support::expect_error;
using testing_support::TmpdirTest;

// A spill name is exactly ten characters: the prefix .tmp followed by six ASCII letters or digits.
// For example, .tmpA1b2C3 passes, while the nine-character .tmp12345 fails on length.
bool is_spill_name(const std::string& name) {
  if (name.size() != 10 || name.compare(0, 4, ".tmp") != 0) return false;
  for (std::size_t i = 4; i < name.size(); ++i) {
    // The cast to unsigned char keeps isalnum defined for bytes above 127, which would otherwise
    // reach it as negative chars.
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Relies on TmpdirTest's root_, which the first case checks is the parent of every directory
// SpillArea::create makes.
class SpillAreaTest : public TmpdirTest {};

TEST_F(SpillAreaTest, CreatedPrivateUnderTmpdirAndRemovedWithItsContents) {
  std::filesystem::path p;
  {
    SpillAreaRef dir = SpillArea::create();
    p = dir->path();
    EXPECT_EQ(p.parent_path(), root_);
    EXPECT_TRUE(is_spill_name(p.filename().string())) << p;
    // lstat rather than stat, so a symlink standing where the directory should be would fail
    // S_ISDIR instead of being followed.
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner's bits are set: 0700 for the directory and, below, 0600 for a file made in
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    CreatedTempFile f = create_temp_file_in(p);
    EXPECT_EQ(f.path.parent_path(), p);
    EXPECT_TRUE(is_spill_name(f.path.filename().string()));
    ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A nested directory holding a file is left behind so that removal at the end of the scope has
    // to recurse through it.
    std::filesystem::create_directory(p / "nested");
    std::ofstream(p / "nested" / "leftover") << "x";
  }
  // The last SpillAreaRef leaving scope removes the directory, and zero entries under root_ shows
  // that nothing else was left behind.
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(entries_in(root_), 0u);
}

TEST_F(SpillAreaTest, TwoDirectoriesNeverShareAName) {
  SpillAreaRef a = SpillArea::create();
  SpillAreaRef b = SpillArea::create();
  EXPECT_NE(a->path(), b->path());
}

TEST_F(SpillAreaTest, TheDirectoryStaysWhileAnyHolderRemains) {
  std::filesystem::path p;
  SpillAreaRef kept;
  {
    SpillAreaRef owner = SpillArea::create();
    p = owner->path();
    // The copy shares the directory, so the owner's scope ending does not remove it; only
    // resetting the last holder does.
    kept = owner;
  }
  EXPECT_TRUE(std::filesystem::exists(p));
  CreatedTempFile f = kept->create_file();
  EXPECT_EQ(f.path.parent_path(), p);
  kept.reset();
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_F(SpillAreaTest, RemovalDoesNotFollowSymlinks) {
  const std::filesystem::path outside = root_ / "outside";
  std::filesystem::create_directory(outside);
  std::ofstream(outside / "keep") << "precious";
  {
    SpillAreaRef dir = SpillArea::create_in(root_);
    // The link inside the spill area points at outside, so removal must delete the link itself
    // without recursing into its target.
    std::filesystem::create_directory_symlink(outside, dir->path() / "link");
  }
  EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
}

TEST_F(SpillAreaTest, UnusableBaseIsAnIoError) {
  EngineError dir = expect_error([&] { SpillArea::create_in(root_ / "missing"); });
  EXPECT_EQ(dir.kind(), ErrorKind::Io);
  EXPECT_EQ(dir.display(), "No such file or directory (os error 2)");
  EngineError file = expect_error([&] { create_temp_file_in(root_ / "missing"); });
  EXPECT_EQ(file.kind(), ErrorKind::Io);
}

TEST_F(SpillAreaTest, AFileMadeThroughADirectoryDescriptorFollowsTheDirectory) {
  // The directory is moved, and another put where it was, between its
  // opening and the file's creation: the file lands in the one opened.
  const std::filesystem::path opened = root_ / "opened", moved = root_ / "moved";
  std::filesystem::create_directory(opened);
  // The descriptor is taken before the rename, so it keeps naming the first directory, which then
  // lives at moved.
  const UniqueFd dir = open_directory(opened);
  std::filesystem::rename(opened, moved);
  std::filesystem::create_directory(opened);
  const CreatedTempFile f = create_temp_file_in(opened, dir.get());
  EXPECT_TRUE(is_spill_name(f.name)) << f.name;
  // f.path is built from the path given, while the file itself was created through the descriptor
  // and so sits in moved.
  EXPECT_EQ(f.path, opened / f.name);
  EXPECT_TRUE(std::filesystem::exists(moved / f.name));
  EXPECT_EQ(entries_in(opened), 0u);
  EngineError missing = expect_error([&] { open_directory(root_ / "missing"); });
  EXPECT_EQ(missing.display(), "No such file or directory (os error 2)");
}

TEST_F(SpillAreaTest, EmptyTmpdirFallsBackToTmp) {
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset, and both give /tmp.
  EXPECT_EQ(temp_root(), std::filesystem::path("/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_root(), std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace cw
