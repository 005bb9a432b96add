// Static files of the web directory, the fMP4 HLS directory and the firmware image.
#include "servers/web/static_files.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/config/web_paths.h"
#include "core/file_util.h"
#include "core/regular_file.h"
#include "platform/paths.h"
#include "servers/web/http_parse.h"

#include <climits>
#include <cstdlib>
#include <limits>
#include <sys/stat.h>

namespace {

// Maps a request path to a regular file under the web, fMP4 or firmware directory and reads it.
// resolve_static_file turns away ".." segments in the text, picks a base directory, then compares
// resolved paths, so a link leading outside is caught as well. Callers resolve first and pass the
// result to read_static_file, which opens the resolved path, not the requested name.
bool has_parent_segment(std::string_view path) {
  size_t start = 0;
  // The "<=" also admits the empty segment after a trailing slash; the next start is then past the
  // end and stops the loop. Whole segments are compared, so "a..b" passes and "/a/.." does not.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string real_path_of(const std::string& name) {
  char out[PATH_MAX];
  return ::realpath(name.c_str(), out) ? std::string(out) : std::string();
}

// Files that hold settings, secrets or logs: only for a logged-in user.
bool is_private_name(std::string_view name) {
  for (std::string_view ending : {".ini", ".key", ".crt", ".pem", ".log"})
    if (ends_with(name, ending)) return true;
  return false;
}

}  // namespace

std::string web_directory() { return web_pages_directory(); }

static_file resolve_static_file(std::string_view path) {
  static_file result;
  // C path calls stop at a NUL, so the checks below would judge a longer name than the one opened.
  if (path.find('\0') != std::string_view::npos) return result;
  if (has_parent_segment(path)) {
    result.status = 403;
    return result;
  }
  std::string relative(path);
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);

  std::string base = web_directory();
  std::string name = base + "/" + relative;
  if ((path == "/up.rar" || path == "/up.bin") && box_cfg().firmware_download) {
    base = platform::box_path("/box");
    name = platform::box_path("/box/obj.rar");
  } else if (path.find(".m3u8") != std::string_view::npos) {
    // Held only while the streams are scanned. A playlist that matches no enabled stream keeps the
    // web directory as its base.
    config_lock guard(config_mutex());
    for (const stream_config& s : group_cfg().streams) {
      if (s.http_hls_fmp4_enable && s.http_hls_fmp4_uri == path) {
        base = platform::box_path("/tmp/fmp4");
        name = base + "/" + relative;
        break;
      }
    }
  } else if (path.find(".m4s") != std::string_view::npos || path.find(".mp4") != std::string_view::npos) {
    base = platform::box_path("/tmp/fmp4");
    name = base + "/" + relative;
  }

  std::string real = real_path_of(name);
  std::string real_base = real_path_of(base);
  if (real.empty() || real_base.empty() || real == real_base) return result;
  // The added slash keeps out siblings sharing the prefix: with base "/tmp/web", "/tmp/web2/x"
  // differs at the ninth character.
  if (real.compare(0, real_base.size() + 1, real_base + "/") != 0) {
    result.status = 403;
    return result;
  }
  struct stat st;
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
  result.status = 200;
  result.name = name;
  result.real = real;
  // Both names count, so a harmlessly named link to a ".key" file still needs a login.
  result.needs_login = is_private_name(real) || is_private_name(name);
  return result;
}

std::string read_static_file(const static_file& file) {
  std::string content;
  read_regular_file_without_links(file.real, std::numeric_limits<size_t>::max(), content);
  return content;
}

const char* content_type_for(std::string_view name) {
  static const struct {
    const char* ending;
    const char* type;
  } types[] = {
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".js", "application/x-javascript; charset=utf-8"},
      {".ini", "application/octet-stream"},
      {".rar", "application/octet-stream"},
  };
  for (const auto& t : types)
    if (name.find(t.ending) != std::string_view::npos) return t.type;
  return "*/*";
}
