#include "lib/spill_area.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "lib/error.h"

namespace cw {

SpillAreaRef SpillArea::create() { return create_in(temp_root()); }

SpillAreaRef SpillArea::create_in(const std::filesystem::path& base) {
  // mkdtemp creates the directory exclusively with mode 0700 and fills the
  // X's with letters and digits.
  std::string tmpl = (base / ".tmpXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw EngineError::io_errno(errno);
  return SpillAreaRef(new SpillArea(std::filesystem::path(tmpl)));
}

SpillArea::~SpillArea() {
  std::error_code ec;
  // remove_all does not follow symlinks found inside the directory.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace cw
