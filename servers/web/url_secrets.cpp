// Finding, blanking and restoring the secret parts of configured URLs.
#include "servers/web/url_secrets.h"

#include <cctype>
#include <vector>

namespace {

enum class secret_kind { user_password, stream_key, passphrase };

struct secret_span {
  secret_kind kind;
  size_t from;
  size_t to;
};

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

// The secret parts of a URL, in the order they appear.
std::vector<secret_span> find_secrets(std::string_view url) {
  std::vector<secret_span> spans;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return spans;
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  size_t at = url.rfind('@', authority_end - 1);
  if (authority_end > authority && at != std::string_view::npos && at >= authority) {
    size_t colon = url.find(':', authority);
    if (colon < at) spans.push_back({secret_kind::user_password, colon + 1, at});
  }
  if (scheme_is(url, scheme_end, "rtmp", false)) {
    // rtmp://host/app/key: the key is everything after the path's last "/"
    // when an application segment comes before it.
    size_t path_end = url.find_first_of("?#", authority_end);
    if (path_end == std::string_view::npos) path_end = url.size();
    size_t last = url.rfind('/', path_end == 0 ? 0 : path_end - 1);
    if (authority_end < url.size() && url[authority_end] == '/' && last != std::string_view::npos &&
        last > authority_end)
      spans.push_back({secret_kind::stream_key, last + 1, url.size()});
  } else if (scheme_is(url, scheme_end, "srt", true)) {
    size_t query = url.find('?', authority_end);
    for (size_t start = query; start != std::string_view::npos && start < url.size();) {
      size_t amp = url.find('&', start + 1);
      size_t end = amp == std::string_view::npos ? url.size() : amp;
      std::string_view item = url.substr(start + 1, end - start - 1);
      size_t eq = item.find('=');
      if (eq != std::string_view::npos && trimmed(item.substr(0, eq)) == "passphrase")
        spans.push_back({secret_kind::passphrase, start + 1 + eq + 1, end});
      start = amp;
    }
  }
  return spans;
}

// The URL without the text of its secrets.
std::string without(std::string_view url, const std::vector<secret_span>& spans) {
  std::string out;
  size_t at = 0;
  for (const secret_span& s : spans) {
    out.append(url.substr(at, s.from - at));
    at = s.to;
  }
  out.append(url.substr(at));
  return out;
}

// Where a URL points: the blanked URL up to its query.
std::string destination(std::string_view url) {
  std::string blank = blank_url_secrets(url);
  return blank.substr(0, blank.find('?'));
}

}  // namespace

std::string blank_url_secrets(std::string_view url) { return without(url, find_secrets(url)); }

std::string restore_url_secrets(std::string_view sent, std::string_view stored) {
  std::vector<secret_span> sent_spans = find_secrets(sent);
  if (sent_spans.empty() || destination(sent) != destination(stored)) return std::string(sent);
  std::vector<secret_span> stored_spans = find_secrets(stored);
  auto stored_value = [&](secret_kind kind) -> std::string_view {
    for (const secret_span& s : stored_spans)
      if (s.kind == kind && s.to > s.from) return stored.substr(s.from, s.to - s.from);
    return {};
  };
  std::string out;
  size_t at = 0;
  for (const secret_span& s : sent_spans) {
    out.append(sent.substr(at, s.to - at));
    if (s.to == s.from) out.append(stored_value(s.kind));
    at = s.to;
  }
  out.append(sent.substr(at));
  return out;
}
