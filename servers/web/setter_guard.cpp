// Requests that change the box or read its secrets: paths, form and cross-site refusal.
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

// The media type of the request's body, lower case, without parameters;
// empty when the head names none.
std::string media_type(std::string_view head) {
  std::string type, boundary;
  if (!content_type_header(head, type, boundary)) return std::string();
  type = lower(type.substr(0, type.find(';')));
  size_t a = type.find_first_not_of(" \t"), b = type.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : type.substr(a, b - a + 1);
}

// A request that a page of another site can make a browser send without a
// CORS preflight: its method and content type are the ones forms, images,
// links and plain scripts use.
bool sendable_without_preflight(std::string_view head) {
  request_line line;
  if (!match_request_line(head, line)) return true;  // unknown: the stricter answer
  if (line.method == "GET" || line.method == "HEAD") return true;
  if (line.method != "POST") return false;
  std::string type = media_type(head);
  return type.empty() || type == "application/x-www-form-urlencoded" || type == "multipart/form-data" ||
         type == "text/plain";
}

// The tokens by which browsers name their engine in the User-Agent: Gecko
// (Firefox, and "like Gecko" in every WebKit, Blink and Trident browser),
// WebKit (Safari, Chrome, Edge, Opera, Samsung Internet), KHTML, Trident and
// MSIE (Internet Explorer), Presto and "Opera" (the old Opera), and the
// smaller engines; the names of the big browsers beside them. Programs name themselves ("curl/", "Wget/",
// "WindowsPowerShell/", "PowerShell/", "python-requests/", "Lavf/", ...),
// also those whose agent begins "Mozilla/".
constexpr std::string_view browser_engine_tokens[] = {
    "Gecko", "Firefox/", "WebKit", "Chrome/", "Safari/", "KHTML",   "Trident",
    "MSIE",  "Presto",   "Opera",  "Servo",   "Goanna",  "NetSurf", "Ladybird"};

bool from_a_browser(std::string_view head) {
  std::string agent;
  if (!header_value(head, "User-Agent", agent)) return false;
  for (std::string_view token : browser_engine_tokens)
    if (agent.find(token) != std::string::npos) return true;
  return false;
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
  bool fetch_site = header_value(head, "Sec-Fetch-Site", value);
  if (fetch_site) {
    std::string site = lower(value);
    if (site != "same-origin" && site != "none") return true;
  }
  if (header_value(head, "Origin", value)) return !same_host(head, value);
  if (header_value(head, "Referer", value)) return !same_host(head, value);
  if (fetch_site) return false;
  // No origin named: a program, or a browser told not to name one.
  return from_a_browser(head) && sendable_without_preflight(head);
}

std::string cross_site_refusal(bool head_only) {
  std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(cross_site_refusal_text.size()) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  return head_only ? head : head + std::string(cross_site_refusal_text);
}

bool soap_post(std::string_view head) {
  request_line line;
  if (!match_request_line(head, line) || line.method != "POST") return false;
  std::string type = media_type(head);
  return type == "application/soap+xml" || type == "text/xml" || type == "application/xml";
}
