// Finding, blanking and masking the secret parts of configured URLs.
#include "core/url_secrets.h"

#include <cctype>
#include <vector>

namespace {

bool scheme_is(std::string_view url, size_t scheme_end, std::string_view prefix, bool whole) {
  if (scheme_end < prefix.size() || (whole && scheme_end != prefix.size())) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<url_secret_span> find_url_secrets(std::string_view url) {
  std::vector<url_secret_span> spans;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return spans;
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  size_t at = url.rfind('@', authority_end - 1);
  if (authority_end > authority && at != std::string_view::npos && at >= authority) {
    size_t colon = url.find(':', authority);
    if (colon < at) spans.push_back({url_secret_kind::user_password, colon + 1, at});
  }
  if (scheme_is(url, scheme_end, "rtmp", false)) {
    // rtmp://host/app/key: the key is everything after the path's last "/"
    // when an application segment comes before it.
    size_t path_end = url.find_first_of("?#", authority_end);
    if (path_end == std::string_view::npos) path_end = url.size();
    size_t last = url.rfind('/', path_end == 0 ? 0 : path_end - 1);
    if (authority_end < url.size() && url[authority_end] == '/' && last != std::string_view::npos &&
        last > authority_end)
      spans.push_back({url_secret_kind::stream_key, last + 1, url.size()});
  } else if (scheme_is(url, scheme_end, "srt", true)) {
    size_t query = url.find('?', authority_end);
    for (size_t start = query; start != std::string_view::npos && start < url.size();) {
      size_t amp = url.find('&', start + 1);
      size_t end = amp == std::string_view::npos ? url.size() : amp;
      std::string_view item = url.substr(start + 1, end - start - 1);
      size_t eq = item.find('=');
      if (eq != std::string_view::npos && trimmed(item.substr(0, eq)) == "passphrase")
        spans.push_back({url_secret_kind::passphrase, start + 1 + eq + 1, end});
      start = amp;
    }
  }
  return spans;
}

namespace {

// The URL with the text of its secrets replaced.
std::string without(std::string_view url, const std::vector<url_secret_span>& spans, std::string_view with = {}) {
  std::string out;
  size_t at = 0;
  for (const url_secret_span& s : spans) {
    out.append(url.substr(at, s.from - at));
    out.append(with);
    at = s.to;
  }
  out.append(url.substr(at));
  return out;
}

}  // namespace

std::string blank_url_secrets(std::string_view url) { return without(url, find_url_secrets(url)); }

std::string mask_url_secrets(std::string_view url, std::string_view with) {
  return without(url, find_url_secrets(url), with);
}
