// The web server's own request paths.
#include "core/config/web_paths.h"

#include "core/file_util.h"
#include "platform/paths.h"

#include <sys/stat.h>

// Compares a request path exactly with the fixed API routes, then with what stands on disk under
// the pages directory.
bool is_web_api_path(std::string_view path) {
  for (const char* p : web_api_paths)
    if (path == p) return true;
  return false;
}

std::string web_pages_directory() {
#ifdef ENCODERD_BOX
  return get_exe_path() + "web";
#else
  return platform::box_path("/tmp/web");
#endif
}

bool is_reserved_web_path(const std::string& path) {
  if (is_web_api_path(path)) return true;
  struct stat st {};
  // The file system is asked on each call, so a page added later is reserved at once; directories
  // are not.
  return ::stat((web_pages_directory() + path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
