// Reading one box file for the diagnostics page, inside its directories only.
#include "servers/web/debug_file.h"

#include "core/regular_file.h"
#include "platform/paths.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr const char* allowed_dirs[] = {"/tmp/", "/box/", "/proc/"};

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The resolved path lies inside one of the resolved allowed directories.
bool inside_allowed_dirs(const std::string& real_file) {
  for (const char* dir : allowed_dirs) {
    std::string real_dir = resolved(platform::box_path(dir));
    if (real_dir.empty()) continue;
    if (real_dir.back() != '/') real_dir.push_back('/');
    if (real_file.compare(0, real_dir.size(), real_dir) == 0) return true;
  }
  return false;
}

bool named_inside_allowed_dirs(const std::string& file) {
  if (file.find("..") != std::string::npos || file.find('\0') != std::string::npos) return false;
  for (const char* dir : allowed_dirs)
    if (file.compare(0, std::char_traits<char>::length(dir), dir) == 0) return true;
  return false;
}

}  // namespace

std::string read_debug_file(const std::string& file) {
  if (!named_inside_allowed_dirs(file)) return {};
  std::string real_file = resolved(platform::box_path(file));
  if (real_file.empty() || !inside_allowed_dirs(real_file)) return {};
  // The name is opened as resolved and checked, one component at a time: a
  // link put in its way since, at any component, is not followed.
  std::string content;
  read_regular_file_without_links(real_file, debug_file_limit, content);
  return content;
}
