// Finding and masking the secret parts of configured URLs.
#include "core/url_secrets.h"

#include <cctype>

namespace {

constexpr size_t none = std::string_view::npos;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void add(std::vector<url_secret_span>& spans, url_secret_kind kind, std::string_view name, size_t from, size_t to) {
  if (to > from) spans.push_back({kind, std::string(name), from, to});
}

// What follows an "@" of a user part: a host name or address, a port perhaps,
// then the path, the query or the end.
bool host_follows(std::string_view url, size_t from) {
  size_t end = url.find_first_of("/?#", from);
  if (end == none) end = url.size();
  if (end == from) return false;
  for (size_t i = from; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']' && c != '%')
      return false;
  }
  return true;
}

// Whether text is a port number.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stoul(std::string(text)) <= 65535;
}

// The "@" that ends the user part, or none. The parsers of the peers end the
// authority at the first "/", "?" or "#" and take its last "@"; a password
// written with one of those characters raw would be cut there and the rest
// shown as path, so where the authority holds a ":" and no "@", the user part
// runs to the last "@" of the URL that a host follows. A host with its port
// ("host:8443") is no user with a password: an "@" in its path or query
// belongs there.
size_t user_part_end(std::string_view url, size_t authority) {
  size_t cut = url.find_first_of("/?#", authority);
  if (cut == none) cut = url.size();
  std::string_view plain = url.substr(authority, cut - authority);
  size_t at = plain.rfind('@');
  if (at != none) return authority + at;
  size_t colon = plain.find(':');
  if (colon == none || plain.front() == '[') return none;  // no password, or an IPv6 address
  if (is_port(plain.substr(colon + 1))) return none;
  size_t found = none;
  for (size_t p = url.find('@', cut); p != none; p = url.find('@', p + 1))
    if (host_follows(url, p + 1)) found = p;
  return found;
}

// The fields of an SRT stream id in [from, to) of text: "#!::k=v,k=v" shows
// the resource, mode, host and user and hides every other value; any other
// form is hidden whole.
void streamid_spans(std::string_view text, size_t from, size_t to, std::vector<url_secret_span>& spans) {
  constexpr std::string_view prefix = "#!::";
  if (text.substr(from, to - from).substr(0, prefix.size()) != prefix) {
    add(spans, url_secret_kind::streamid_field, "", from, to);
    return;
  }
  for (size_t start = from + prefix.size(); start <= to;) {
    size_t comma = text.find(',', start);
    size_t end = comma == none || comma > to ? to : comma;
    std::string_view field = text.substr(start, end - start);
    size_t eq = field.find('=');
    if (eq == none) {
      add(spans, url_secret_kind::streamid_field, "", start, end);
    } else {
      std::string key = lower(trimmed(field.substr(0, eq)));
      if (key != "r" && key != "m" && key != "h" && key != "u")
        add(spans, url_secret_kind::streamid_field, key, start + eq + 1, end);
    }
    start = end + 1;
  }
}

}  // namespace

bool secret_query_name(std::string_view name) {
  std::string n = lower(trimmed(name));
  if (n == "pbkeylen") return false;  // SRT's key length
  if (n == "cid") return true;        // an HLS ingest's stream key
  for (const char* word : {"pass", "psk", "token", "secret", "key", "sig", "auth", "cred"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

std::vector<url_secret_span> find_url_secrets(std::string_view url) {
  std::vector<url_secret_span> spans;
  size_t scheme_end = url.find("://");
  if (scheme_end == none) return spans;
  std::string scheme = lower(url.substr(0, scheme_end));
  size_t authority = scheme_end + 3;

  size_t host = authority;
  size_t at = user_part_end(url, authority);
  if (at != none) {
    size_t colon = url.substr(authority, at - authority).find(':');
    if (colon == none)
      add(spans, url_secret_kind::user, "", authority, at);
    else
      add(spans, url_secret_kind::password, "", authority + colon + 1, at);
    host = at + 1;
  }

  size_t path = url.find_first_of("/?#", host);
  if (path == none) path = url.size();
  size_t query = url.find('?', path);
  size_t path_end = query == none ? url.size() : query;

  if (scheme.compare(0, 4, "rtmp") == 0 && path < path_end && url[path] == '/') {
    size_t last = url.rfind('/', path_end - 1);
    add(spans, url_secret_kind::stream_key, "", last + 1, path_end);
  }

  const bool srt = scheme == "srt";
  for (size_t start = query; start != none && start < url.size();) {
    size_t amp = url.find('&', start + 1);
    size_t end = amp == none ? url.size() : amp;
    size_t from = start + 1;
    std::string_view item = url.substr(from, end - from);
    size_t eq = item.find('=');
    std::string_view name = eq == none ? std::string_view() : trimmed(item.substr(0, eq));
    if (!srt) {
      if (eq == none)
        add(spans, url_secret_kind::query_value, "", from, end);
      else
        add(spans, url_secret_kind::query_value, lower(name), from + eq + 1, end);
    } else if (eq != none && name == "streamid") {
      streamid_spans(url, from + eq + 1, end, spans);
    } else if (eq != none && secret_query_name(name)) {
      add(spans, url_secret_kind::query_value, lower(name), from + eq + 1, end);
    }
    start = amp;
  }
  return spans;
}

namespace {

std::string replaced(std::string_view text, const std::vector<url_secret_span>& spans, std::string_view with) {
  std::string out;
  size_t at = 0;
  for (const url_secret_span& s : spans) {
    out.append(text.substr(at, s.from - at));
    out.append(with);
    at = s.to;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string mask_url_secrets(std::string_view url, std::string_view with) {
  return replaced(url, find_url_secrets(url), with);
}

std::string mask_srt_streamid(std::string_view streamid) {
  std::vector<url_secret_span> spans;
  streamid_spans(streamid, 0, streamid.size(), spans);
  return replaced(streamid, spans, url_secret_marker);
}
