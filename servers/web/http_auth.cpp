// Login decision, Basic decoding and Digest checking of the web server.
#include "servers/web/http_auth.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/config/web_paths.h"
#include "core/log.h"
#include "core/md5.h"
#include "servers/net/event_origin.h"
#include "servers/web/hls_playlist.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

namespace {

constexpr const char* realm = "quib";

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

// HA1 of the configured login, recomputed whenever the login changes.
std::string current_ha1() {
  static std::mutex lock;
  static std::string cached_user, cached_password, cached_ha1;
  std::string user, password;
  {
    config_lock guard(config_mutex());
    user = box_cfg().html_username;
    password = box_cfg().html_password;
  }
  std::lock_guard<std::mutex> hold(lock);
  if (cached_ha1.empty() || user != cached_user || password != cached_password) {
    cached_user = user;
    cached_password = password;
    cached_ha1 = md5_hex_text(user + ":" + realm + ":" + password);
  }
  return cached_ha1;
}

}  // namespace

std::string md5_hex_text(std::string_view text) { return md5_hex(text); }

bool auth_required(std::string_view path, std::string_view head) {
  const box_config& box = box_cfg();
  config_lock guard(config_mutex());
  // A protected stream's HLS segments need the same login as its playlist,
  // whatever prefix the path carries.
  int segment_stream = 0;
  uint64_t segment_number = 0;
  bool stream_match = box.httpts_password_enable && (is_stream_path_of(path, false) ||
                                                     parse_segment_path(path, segment_stream, segment_number));
  for (std::string_view ending : {".ts", ".xml", ".htm", ".html", ".swf", ".jpg", ".png", ".gif", ".css", ".js",
                                  ".ico", ".m4s", ".mp4", ".m3u8"}) {
    if (ends_with(path, ending)) return stream_match;
  }
  if (path_contains(path, "/onvif/")) return box.onvif_password_enable || stream_match;
  if (path == "/") return !user_agent_is_edge(head) || stream_match;
  if (is_stream_path_of(path, true)) return stream_match;
  return true;
}

bool credentials_match(const std::string& user, const std::string& password) {
  return box_cfg().http_no_auth || login_matches(user, password);
}

bool login_matches(const std::string& user, const std::string& password) {
  const box_config& box = box_cfg();
  config_lock guard(config_mutex());
  if (user.empty() || user != box.html_username) return false;
  // Compared in constant time so the reply time says nothing about the password.
  const std::string& want = box.html_password;
  return password.size() == want.size() && CRYPTO_memcmp(password.data(), want.data(), want.size()) == 0;
}

bool is_basic_auth(std::string_view value) { return value.find("Basic ") != std::string_view::npos; }

bool basic_auth_decode(std::string_view value, std::string& user, std::string& password) {
  // The first six characters are where "Basic " stands; they are not compared.
  std::string_view text = value.size() > 6 ? value.substr(6) : std::string_view();
  text = text.substr(0, text.find('\0'));
  if (text.size() >= 16384) return false;
  std::string decoded = base64_decode(text);
  if (decoded.empty()) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'Z') return unsigned(c - 'A');
    if (c >= 'a' && c <= 'z') return unsigned(c - 'a' + 26);
    if (c >= '0' && c <= '9') return unsigned(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    unsigned n = value(text[i]) << 18 | value(text[i + 1]) << 12 | value(text[i + 2]) << 6 | value(text[i + 3]);
    out.push_back(char(n >> 16));
    out.push_back(char((n >> 8) & 0xff));
    out.push_back(char(n & 0xff));
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string digest_field(std::string_view value, std::string_view name) {
  std::string key = " " + std::string(name);
  size_t at = value.find(key);
  if (at == std::string_view::npos) {
    key[0] = ',';
    at = value.find(key);
    if (at == std::string_view::npos) return std::string();
  }
  size_t start = at + key.size();
  size_t end = value.find(',', start);
  std::string field(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  std::string out;
  for (char c : field)
    if (c != ' ' && c != '"') out.push_back(c);
  size_t eq = out.find('=');
  if (eq != std::string::npos) out.erase(eq, 1);
  return out;
}

digest_fields digest_auth_fields(std::string_view value) {
  digest_fields f;
  f.username = digest_field(value, "username");
  f.uri = digest_field(value, "uri");
  f.nc = digest_field(value, "nc");
  f.cnonce = digest_field(value, "cnonce");
  f.qop = digest_field(value, "qop");
  f.response = digest_field(value, "response");
  f.nonce = digest_field(value, "nonce");
  return f;
}

bool digest_response_matches(const std::string& want, const std::string& sent) {
  return want.size() == sent.size() && CRYPTO_memcmp(want.data(), sent.data(), want.size()) == 0;
}

namespace {

// The configured user name as digest_field leaves a sent one (no blanks, no
// double quotes).
std::string configured_digest_user() {
  std::string user;
  {
    config_lock guard(config_mutex());
    user = box_cfg().html_username;
  }
  std::string out;
  for (char c : user)
    if (c != ' ' && c != '"') out.push_back(c);
  return out;
}

}  // namespace

digest_result digest_check(const std::string& method, const std::string& request_uri, const digest_fields& fields) {
  if (fields.response.empty()) return digest_result::refused;
  if (fields.uri != request_uri) return digest_result::refused;
  std::string user = configured_digest_user();
  if (user.empty() || fields.username != user) return digest_result::refused;
  uint32_t count = 0;
  if (!parse_nonce_count(fields.nc, count)) return digest_result::refused;
  nonce_origin origin = digest_nonce_origin(fields.nonce);
  if (origin == nonce_origin::foreign) return digest_result::refused;
  std::string a2 = (method == "POST" ? "POST:" : "GET:") + fields.uri;
  std::string text = current_ha1() + ":" + fields.nonce + ":" + fields.nc + ":" + fields.cnonce + ":" + fields.qop +
                     ":" + md5_hex_text(a2);
  if (!digest_response_matches(md5_hex_text(text), fields.response)) return digest_result::refused;
  if (origin == nonce_origin::stale) return digest_result::stale;
  switch (use_digest_nonce(fields.nonce, count, delivering_event().id)) {
    case nonce_use::accepted: return digest_result::accepted;
    case nonce_use::replayed: return digest_result::refused;
    case nonce_use::stale: return digest_result::stale;
  }
  return digest_result::refused;
}

bool digest_response_ok(const std::string& method, const std::string& request_uri, const digest_fields& fields) {
  return digest_check(method, request_uri, fields) == digest_result::accepted;
}

std::string digest_challenge(bool stale) {
  std::string nonce = digest_new_nonce();
  return "HTTP/1.1 401 UNAUTHORIZED\r\nServer: box\r\nWWW-Authenticate: Digest realm=\"quib\", qop=\"auth\", nonce=\"" +
         nonce + (stale ? "\", stale=true" : "\"") +
         "\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
}
