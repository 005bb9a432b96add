// Host back end of the path seam: every box path lives under the root.
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace platform {
namespace {
// The root is settled on first use, from ENCODERD_ROOT or a default, and its directory is created
// then; box_path puts it in front of absolute paths.
std::mutex root_mutex;
std::string root_value;
bool root_ready = false;

void make_dirs(const std::string& dir) {
  if (dir.empty()) return;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" makes "/a", then "/a/b" once no
    // slash is left. Results of mkdir are ignored, as existing levels fail too.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (!partial.empty()) ::mkdir(partial.c_str(), 0755);
  }
}
}  // namespace

bool is_host_mode() { return true; }

const std::string& box_root() {
  std::lock_guard<std::mutex> lock(root_mutex);
  if (!root_ready) {
    const char* env = std::getenv("ENCODERD_ROOT");
    root_value = (env && *env) ? env : "./encoderd-root";
    while (root_value.size() > 1 && root_value.back() == '/') root_value.pop_back();
    make_dirs(root_value);
    root_ready = true;
  }
  return root_value;
}

#ifdef ENCODERD_TEST_SEAMS
void set_box_root_for_tests(const std::string& root) {
  std::lock_guard<std::mutex> lock(root_mutex);
  // With an empty argument the next box_root call reads the environment again.
  root_ready = false;
  if (!root.empty()) {
    root_value = root;
    make_dirs(root_value);
    root_ready = true;
  }
}
#endif

std::string box_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  return box_root() + std::string(path);
}

bool make_parent_dirs(const std::string& real_path) {
  auto slash = real_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  make_dirs(real_path.substr(0, slash));
  struct stat st;
  // make_dirs reports nothing, so success is judged by what is on disk.
  return ::stat(real_path.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
