// Box back end of the path seam: paths are used as they are.
#include "platform/paths.h"

#include <sys/stat.h>

namespace platform {

// Uses box paths unchanged as real paths and creates the directories above a file.
bool is_host_mode() { return false; }

const std::string& box_root() {
  static const std::string empty;
  return empty;
}

#ifdef ENCODERD_TEST_SEAMS
void set_box_root_for_tests(const std::string&) {}
#endif

std::string box_path(std::string_view path) { return std::string(path); }

bool make_parent_dirs(const std::string& real_path) {
  auto slash = real_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string dir = real_path.substr(0, slash);
  // For /tmp/a/b.txt this makes /tmp, then /tmp/a, where find gives npos and substr takes the
  // whole text. Failures such as an existing directory are ignored; the stat below decides.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
