// Which paths of the web server need the login, and its challenge.
#include "servers/web/http_auth.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/config/web_paths.h"
#include "servers/web/hls_playlist.h"

namespace {

bool is_stream_path_of(std::string_view path, bool all_media_paths) {
  // The API routes are matched before the stream paths: one is never opened as a stream.
  if (is_web_api_path(path)) return false;
  const group_config& group = group_cfg();
  for (const stream_config& s : group.streams) {
    if (path == s.http_ts_uri || path == s.http_hls_uri) return true;
    if (all_media_paths && (path == s.http_flv_uri || path == s.http_jpg_uri || path == s.http_mjpg_uri ||
                            path == s.http_fmp4_uri || path == s.http_private_uri))
      return true;
  }
  return false;
}

// The endings of files, open unless a stream's login covers them.
constexpr std::string_view file_endings[] = {".ts", ".xml", ".htm", ".html", ".swf", ".jpg", ".png",
                                             ".gif", ".css", ".js",  ".ico",  ".m4s", ".mp4", ".m3u8"};

// The decision table, under the configuration lock.
bool required_locked(const box_config& box, std::string_view path, std::string_view head) {
  // A protected stream's HLS segments need the same login as its playlist,
  // whatever prefix the path carries.
  int segment_stream = 0;
  uint64_t segment_number = 0;
  bool stream_match = box.httpts_password_enable && (is_stream_path_of(path, false) ||
                                                     parse_segment_path(path, segment_stream, segment_number));
  // Each ending below is a dot and letters: a path ends with one exactly
  // when the text from its last dot is that ending.
  size_t dot = path.rfind('.');
  std::string_view ending = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  for (std::string_view file_ending : file_endings) {
    if (ending == file_ending) return stream_match;
  }
  if (path_contains(path, "/onvif/")) return box.onvif_password_enable || stream_match;
  if (path == "/") return !user_agent_is_edge(head) || stream_match;
  if (is_stream_path_of(path, true)) return stream_match;
  return true;
}

}  // namespace

path_login path_login_of(std::string_view path, std::string_view head) {
  const box_config& box = box_cfg();
  config_lock guard(config_mutex());
  path_login out;
  out.required = required_locked(box, path, head);
  out.switched_off = box.http_no_auth != 0;
  return out;
}

bool auth_required(std::string_view path, std::string_view head) { return path_login_of(path, head).required; }

std::string digest_challenge(bool stale) {
  return "HTTP/1.1 401 UNAUTHORIZED\r\nServer: box\r\nWWW-Authenticate: " + digest_challenge_value(stale) +
         "\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
}
