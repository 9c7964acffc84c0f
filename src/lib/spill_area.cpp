#include "lib/spill_area.h"

#include <pthread.h>
#include <stdlib.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "lib/error.h"

namespace cw {

void SpillNotices::folder_left(const std::filesystem::path& folder, int err) {
  std::string text = "Spill folder `" + folder.string() + "` could not be removed";
  if (err != 0) text += ": " + os_error_text(err);
  text += "; remove it and what it holds";
  const std::lock_guard<std::mutex> guard(lock_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> SpillNotices::take() {
  const std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(texts_, {});
}

namespace {

// The slot of each thread: a pointer to the notices of its innermost
// scope. Made once; a process out of keys has no slot, and its scopes
// fail as one out of memory does.
struct NoticesSlot {
  pthread_key_t key{};
  bool made = false;
};

const NoticesSlot& notices_slot() {
  static const NoticesSlot slot = [] {
    NoticesSlot s;
    s.made = ::pthread_key_create(&s.key, nullptr) == 0;
    return s;
  }();
  return slot;
}

const SpillNoticesRef* thread_notices() {
  const NoticesSlot& slot = notices_slot();
  return slot.made ? static_cast<const SpillNoticesRef*>(::pthread_getspecific(slot.key)) : nullptr;
}

void set_thread_notices(const SpillNoticesRef* notices) {
  const NoticesSlot& slot = notices_slot();
  if (!slot.made || ::pthread_setspecific(slot.key, notices) != 0) throw std::bad_alloc();
}

}  // namespace

SpillNoticesScope::SpillNoticesScope(SpillNoticesRef notices)
    : notices_(std::move(notices)), previous_(thread_notices()) {
  set_thread_notices(&notices_);
}

// Setting back a value the slot held before needs no memory.
SpillNoticesScope::~SpillNoticesScope() { ::pthread_setspecific(notices_slot().key, previous_); }

SpillNoticesRef current_spill_notices() {
  const SpillNoticesRef* notices = thread_notices();
  return notices != nullptr ? *notices : nullptr;
}

SpillAreaRef SpillArea::create() { return create_in(temp_root()); }

SpillAreaRef SpillArea::create_in(const std::filesystem::path& base) {
  // mkdtemp creates the directory exclusively with mode 0700 and fills the
  // X's with letters and digits.
  std::string tmpl = (base / ".tmpXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw EngineError::io_errno(errno);
  return SpillAreaRef(new SpillArea(std::filesystem::path(tmpl), current_spill_notices()));
}

SpillArea::~SpillArea() {
  std::error_code removed;
  // remove_all does not follow symlinks found inside the directory.
  std::filesystem::remove_all(path_, removed);
  if (!notices_) return;
  // Whatever the removal said, what counts is whether the folder is there.
  std::error_code looked;
  if (std::filesystem::symlink_status(path_, looked).type() == std::filesystem::file_type::not_found) return;
  try {
    notices_->folder_left(path_, removed.value());
  } catch (const std::bad_alloc&) {
    // Nothing more can be said without memory; a destructor cannot throw.
  }
}

}  // namespace cw
