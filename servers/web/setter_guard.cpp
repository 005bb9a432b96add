// Requests that change the box's state or read its secrets: which paths, and cross-site refusal.
#include "servers/web/setter_guard.h"

#include "servers/web/http_parse.h"

#include <cctype>
#include <string>

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host[:port]" without a default port, lower case.
std::string authority_key(std::string_view authority) {
  std::string a = lower(authority);
  for (const char* port : {":80", ":443"})
    if (ends_with(a, port)) a.resize(a.size() - std::string_view(port).size());
  return a;
}

// The authority of an absolute "scheme://authority/..." URL; empty when the
// text is none.
std::string url_authority(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string();
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // A user part is not where the request went.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

bool same_host(std::string_view head, const std::string& url) {
  std::string host;
  if (!header_value(head, "Host", host)) return false;
  std::string from = url_authority(url);
  return !from.empty() && authority_key(from) == authority_key(host);
}

}  // namespace

bool changes_state(std::string_view path) {
  for (std::string_view p : {"/set_output", "/set_adv", "/set_input", "/set_osd", "/set_sys", "/reboot", "/reset",
                             "/set_time", "/set_misc", "/debug"})
    if (path == p) return true;
  return false;
}

bool cross_site_request(std::string_view head) {
  std::string value;
  if (header_value(head, "Sec-Fetch-Site", value)) {
    std::string site = lower(value);
    if (site != "same-origin" && site != "none") return true;
  }
  if (header_value(head, "Origin", value)) return !same_host(head, value);
  if (header_value(head, "Referer", value)) return !same_host(head, value);
  return false;
}
