// Request line, head, parameters and header values of one HTTP request.
#include "servers/web/http_parse.h"

#include "core/byte_words.h"
#include "core/client_text.h"
#include "core/field_lines.h"
#include "core/header_names.h"
#include "core/log.h"
#include "core/text_util.h"
#include "servers/web/param_secrets.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

// A POST body that is an XML document: an XML declaration, or a start tag
// whose local name is Envelope, whatever its prefix; after a UTF-8 byte-order
// mark and white space, which clients put there too.
bool is_xml_document(std::string_view body) {
  if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.remove_prefix(3);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  if (body.compare(0, 5, "<?xml") == 0) return true;
  if (body.empty() || body.front() != '<') return false;
  size_t end = 1;
  while (end < body.size() && (std::isalnum(static_cast<unsigned char>(body[end])) || body[end] == '_' ||
                               body[end] == '-' || body[end] == '.' || body[end] == ':'))
    ++end;
  std::string_view name = body.substr(1, end - 1);
  size_t colon = name.rfind(':');
  if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) != "Envelope") return false;
  return end == body.size() || body[end] == '>' || body[end] == '/' ||
         std::isspace(static_cast<unsigned char>(body[end]));
}

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view blank_line = "\r\n\r\n";

bool is_pair_stop(char c) { return c == '=' || c == '?' || c == '&'; }

size_t run_end(std::string_view s, size_t from) {
  while (from < s.size() && !is_pair_stop(s[from])) ++from;
  return from;
}

// name=value at from (both runs of characters other than "=?&", non-empty);
// returns the end of the match or npos.
size_t match_pair_at(std::string_view s, size_t from, http_params* out) {
  size_t name_end = run_end(s, from);
  if (name_end == from || name_end >= s.size() || s[name_end] != '=') return std::string_view::npos;
  size_t value_end = run_end(s, name_end + 1);
  if (value_end == name_end + 1) return std::string_view::npos;
  if (out)
    out->emplace_back(url_decoded(s.substr(from, name_end - from)),
                      url_decoded(s.substr(name_end + 1, value_end - name_end - 1)));
  return value_end;
}

std::string_view head_of(std::string_view text) {
  size_t end = text.find(blank_line);
  return end == std::string_view::npos ? text : text.substr(0, end + blank_line.size());
}

// Just past the colon of the first header line named name (in any letter
// case: RFC 9110 field names are), from the head's second line on; npos when
// there is none. Every header lookup of a request goes through here.
size_t header_line_after_colon(std::string_view head, std::string_view name) {
  for (size_t at = head.find(crlf, 1); at != std::string_view::npos; at = head.find(crlf, at + crlf.size())) {
    size_t line = at + crlf.size();
    if (header_name_at(head, line, name)) return line + name.size() + 1;
  }
  return std::string_view::npos;
}

// The value of the first header line of this name, blanks around it
// dropped; empty when there is none.
std::string_view header_named(std::string_view head, std::string_view name) {
  size_t from = header_line_after_colon(head, name);
  if (from == std::string_view::npos) return {};
  std::string_view value = head.substr(from);
  value = value.substr(0, value.find(crlf));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// An HTTP/1.1 request that waits for "100 Continue" before it sends its body
// (an HTTP/1.0 client is never sent one).
bool expects_continue(std::string_view head) {
  size_t line_end = head.find(crlf);
  constexpr std::string_view version = " HTTP/1.1";
  if (line_end == std::string_view::npos || line_end < version.size() ||
      head.substr(line_end - version.size(), version.size()) != version)
    return false;
  std::string_view value = header_named(head, "Expect");
  constexpr std::string_view token = "100-continue";
  if (value.size() != token.size()) return false;
  for (size_t i = 0; i < token.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != token[i]) return false;
  return true;
}

// The tokens of a Connection value that end or keep the connection.
void connection_tokens(std::string_view value, bool& close, bool& keep_alive) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (same_any_case(token, "close")) close = true;
    if (same_any_case(token, "keep-alive")) keep_alive = true;
  }
}

// What the field lines of a whole head say of how the request is framed and
// of its connection, in one walk over them (the lookups by name that follow
// read single values). True when it has a Content-Length line.
bool read_field_lines(std::string_view text, request_head& head) {
  size_t line_end = text.find(crlf);
  bool http10 = ends_with(text.substr(0, line_end), " HTTP/1.0");
  int hosts = 0;
  bool close = false, keep_alive = false;
  content_length_lines lengths;
  for (size_t at = line_end + crlf.size(); at < text.size();) {
    size_t end = text.find(crlf, at);
    if (end == std::string_view::npos || end == at) break;  // the blank line
    field_line f;
    if (split_field_line(text.substr(at, end - at), f)) {
      if (f.blank_before_colon) head.malformed = true;
      // The usual spellings, which are compared first.
      switch (f.name.size()) {
        case 4:
          if (same_any_case(f.name, "Host")) ++hosts;
          break;
        case 10:
          if (same_any_case(f.name, "Connection")) connection_tokens(f.value, close, keep_alive);
          break;
        case 14:
          if (same_any_case(f.name, "Content-Length")) lengths.add(f.value);
          break;
        case 17:
          if (same_any_case(f.name, "Transfer-Encoding")) head.chunked = true;
          break;
      }
    }
    at = end + crlf.size();
  }
  // HTTP/1.0 may leave Host out; two are never one request's.
  if (lengths.bad || hosts > 1 || (hosts == 0 && !http10)) head.malformed = true;
  if (!head.malformed && !head.chunked) head.content_length = lengths.length;
  head.closes = close || (http10 && !keep_alive);
  return lengths.seen;
}

}  // namespace

bool match_request_line(std::string_view text, request_line& out) {
  size_t first = text.find(' ');
  if (first == std::string_view::npos || first == 0) return false;
  size_t second = text.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  // " HTTP/1." then "0", "1" or "|" (all three have always been taken), then CR LF.
  constexpr std::string_view version = " HTTP/1.";
  if (text.substr(second, version.size()) != version) return false;
  size_t minor = second + version.size();
  if (minor >= text.size() || (text[minor] != '0' && text[minor] != '1' && text[minor] != '|')) return false;
  if (text.substr(minor + 1, 2) != crlf) return false;
  size_t headers = minor + 3;
  // At least one header line before the blank line, except in HTTP/1.0.
  size_t blank_from = text[minor] == '0' ? headers - crlf.size() : headers + 1;
  if (text.find(blank_line, blank_from) == std::string_view::npos) return false;
  out.method.assign(text.substr(0, first));
  out.url.assign(text.substr(first + 1, second - first - 1));
  return true;
}

size_t find_head_end(std::string_view input, size_t from) {
  // A line end right after another, with or without its CR (as
  // crlf_line_ends finds it).
  for (size_t i = input.find('\n', from); i != std::string_view::npos; i = input.find('\n', i + 1)) {
    if (i >= 1 && input[i - 1] == '\n') return i + 1;
    if (i >= 2 && input[i - 1] == '\r' && input[i - 2] == '\n') return i + 1;
  }
  return std::string_view::npos;
}

bool crlf_line_ends(std::string& input) {
  // Find the blank line: a line end right after another (or at the start of a
  // line that is empty), with CR LF or bare LF.
  size_t line_start = 0;
  size_t end = std::string::npos;
  bool bare = false;
  for (size_t i = input.find('\n'); i != std::string::npos; i = input.find('\n', i + 1)) {
    bool with_cr = i > 0 && input[i - 1] == '\r';
    if (!with_cr) bare = true;
    size_t content_end = with_cr ? i - 1 : i;
    if (content_end == line_start && line_start > 0) {
      end = i + 1;
      break;
    }
    line_start = i + 1;
  }
  if (end == std::string::npos || !bare) return false;
  std::string head;
  head.reserve(end + 64);
  for (size_t i = 0; i < end; ++i) {
    if (input[i] == '\n' && (i == 0 || input[i - 1] != '\r')) head.push_back('\r');
    head.push_back(input[i]);
  }
  input.replace(0, end, head);
  return true;
}

bool parse_request_head(std::string_view input, request_head& head) {
  if (head.header_length != 0 && head.content_length != 0)
    return input.size() >= head.header_length && input.size() - head.header_length >= head.content_length;
  size_t end = input.find(blank_line);
  if (end == std::string_view::npos) return false;
  head.header_length = end + blank_line.size();
  std::string_view text = input.substr(0, head.header_length);
  bool length_given = read_field_lines(text, head);
  if (head.chunked || head.malformed) return true;

  // A line that does not match is read as a GET without a URL. A G method
  // (GET, and what a client may spell like it) has its body read and
  // dropped: it is neither an upload nor a form.
  request_line line;
  if (!match_request_line(text, line)) line.method = "GET";
  head.expects_continue = head.content_length != 0 && expects_continue(text);
  if (!line.method.empty() && line.method[0] == 'G')
    return input.size() - head.header_length >= head.content_length;

  if (!line.url.empty()) {
    http_params pairs;
    append_query_pairs(line.url, pairs);
    for (const auto& [name, value] : pairs) {
      if (name == "id") {
        head.upload_id = value;
        log_debug("session id:%s", client_text_for_log(head.upload_id).c_str());
        break;
      }
    }
  }
  if (!length_given) return true;
  content_type_header(text, head.content_type, head.boundary);
  return input.size() - head.header_length >= head.content_length;
}

bool parse_request_params(std::string_view request, std::string& method, std::string& path,
                          http_params& params, std::string* url) {
  request_line line;
  if (!match_request_line(head_of(request), line)) return false;
  method = line.method;
  if (line.url.empty()) return false;
  path.assign(std::string_view(line.url).substr(0, line.url.find('?')));
  if (path.empty()) return false;
  if (url) *url = line.url;

  if (method == "GET") {
    log_info("get:%s", url_for_log(line.url).c_str());
    append_query_pairs(line.url, params);
    return true;
  }
  if (method == "HEAD") {  // the GET of the same target, answered without a body
    log_info("head:%s", url_for_log(line.url).c_str());
    append_query_pairs(line.url, params);
    return true;
  }
  if (method == "POST") {
    log_info("post:%s", url_for_log(line.url).c_str());
    std::string body(request);
    if (!request_body(body)) return false;
    if (is_xml_document(body)) {
      params.emplace_back("xml", std::move(body));
      return true;
    }
    append_form_pairs(body, params);
  }
  return true;
}

std::string_view header_view(std::string_view head, std::string_view name) {
  // The value is the shortest non-empty text after the colon (and one
  // optional blank) up to a CR LF that still has a character after it.
  size_t colon_end = header_line_after_colon(head, name);
  if (colon_end == std::string_view::npos) return {};
  for (int with_blank = 1; with_blank >= 0; --with_blank) {
    size_t start = colon_end;
    if (with_blank) {
      if (start >= head.size() || head[start] != ' ') continue;
      ++start;
    }
    if (start >= head.size()) continue;
    size_t end = head.find(crlf, start + 1);
    if (end == std::string_view::npos || end + crlf.size() >= head.size()) continue;
    return head.substr(start, end - start);
  }
  return {};
}

bool header_value(std::string_view head, std::string_view name, std::string& value) {
  std::string_view found = header_view(head, name);
  if (found.empty()) return false;
  value.assign(found);
  return true;
}

std::string_view authorization_header(std::string_view head) { return header_view(head, "Authorization"); }

bool user_agent_is_edge(std::string_view head) {
  std::string value;
  return header_value(head, "User-Agent", value) && value.find("Edge") != std::string::npos;
}

bool content_length_header(std::string_view head, uint64_t& length) {
  length = 0;
  std::string_view value = header_view(head, "Content-Length");
  if (value.empty() && header_line_after_colon(head, "Content-Length") == std::string_view::npos) return false;
  content_length_lines lines;
  lines.add(value);
  if (!lines.bad) length = lines.length;
  return true;
}

bool content_type_header(std::string_view head, std::string& type, std::string& boundary) {
  std::string value;
  if (!header_value(head, "Content-Type", value)) return false;
  constexpr std::string_view marker = "; boundary=";
  size_t at = value.find(marker);
  if (at != std::string::npos) {
    boundary = value.substr(at + marker.size());
    value.resize(at);
  }
  type = value;
  return true;
}

std::string url_decoded(std::string_view text) {
  std::string plain(text);
  std::replace(plain.begin(), plain.end(), '+', ' ');
  return percent_decoded(plain);
}

void append_query_pairs(std::string_view url, http_params& params) {
  size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    if (c == '?' || c == '|' || c == '&') {
      size_t end = match_pair_at(url, i + 1, &params);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    ++i;
  }
}

void append_form_pairs(std::string_view body, http_params& params) {
  size_t i = 0;
  while (i < body.size()) {
    if (is_pair_stop(body[i])) {
      ++i;
      continue;
    }
    size_t end = match_pair_at(body, i, &params);
    if (end != std::string_view::npos) {
      i = end;
      continue;
    }
    // No pair can start inside this run: skip past it (and its "=").
    size_t name_end = run_end(body, i);
    i = (name_end < body.size() && body[name_end] == '=') ? name_end + 1 : name_end;
  }
}

bool query_param(const http_params& params, std::string_view name, std::string& value) {
  for (const auto& [n, v] : params) {
    if (n == name) {
      value = v;
      return true;
    }
  }
  return false;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool path_contains(std::string_view path, std::string_view key) {
  return path.find(key) != std::string_view::npos && path.find("../") == std::string_view::npos;
}

bool request_body(std::string& text) {
  size_t at = text.find(blank_line);
  if (at == std::string::npos) return false;
  std::string body = text.substr(at + blank_line.size());
  size_t nul = body.find('\0');
  if (nul != std::string::npos) body.resize(nul);
  text = std::move(body);
  return true;
}

bool normalize_path(std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/') return path.size() > 1;
  path.insert(path.begin(), '/');
  return true;
}

std::string erase_parent_refs(std::string_view path) {
  // Most paths have none: they are taken whole, and a path that has one is
  // copied up to its first.
  size_t i = path.find("../");
  if (i == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  out.append(path.substr(0, i));
  while (i < path.size()) {
    if (path.substr(i, 3) == "../") {
      i += 3;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

std::string url_for_log(std::string_view url) {
  // Value spans to hide and what shows in their place. The parser's own pairs
  // count by their decoded names, so "p%61ss" or a pair after "|" is hidden
  // just as the login reads it; the "&"-separated items of the query by their
  // names as sent, as before.
  struct hidden_span {
    size_t from, to;
    std::string shown;
    bool operator<(const hidden_span& o) const { return from != o.from ? from < o.from : to < o.to; }
  };
  std::vector<hidden_span> hidden;
  // No pair starts before the first word that holds one of its marks.
  const size_t first_mark = byte_words::skip_plain_words(url, 0, [](uint64_t w) {
    return byte_words::bytes_equal(w, '?') | byte_words::bytes_equal(w, '|') | byte_words::bytes_equal(w, '&');
  });
  for (size_t i = first_mark; i < url.size();) {
    if (url[i] == '?' || url[i] == '|' || url[i] == '&') {
      http_params pair;
      size_t end = match_pair_at(url, i + 1, &pair);
      if (end != std::string_view::npos) {
        if (auto shown = log_value_of(pair.front().first, pair.front().second))
          hidden.push_back({url.find('=', i + 1) + 1, end, std::move(*shown)});
        i = end;
        continue;
      }
    }
    ++i;
  }
  size_t q = url.find('?', first_mark);
  for (size_t start = q; start != std::string_view::npos && start < url.size();) {
    size_t amp = url.find('&', start + 1);
    std::string_view item = url.substr(start + 1, amp == std::string_view::npos ? std::string_view::npos
                                                                                 : amp - start - 1);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string value = url_decoded(item.substr(eq + 1));
      auto shown = log_value_of(item.substr(0, eq), value);
      if (!shown) shown = log_value_of(url_decoded(item.substr(0, eq)), value);
      if (shown) hidden.push_back({start + 1 + eq + 1, start + 1 + item.size(), std::move(*shown)});
    }
    start = amp;
  }
  if (hidden.empty()) return client_text_for_log(url);  // most requests: nothing to hide
  std::sort(hidden.begin(), hidden.end());
  std::string out;
  size_t at = 0;
  size_t shown_at = std::string::npos;  // where the last replacement starts in out
  size_t shown_from = 0;                 // and where its span starts in url
  for (const hidden_span& h : hidden) {
    if (h.to <= at) continue;
    if (h.from > at || at == 0) {
      out.append(url.substr(at, h.from - at));
      shown_at = out.size();
      shown_from = h.from;
      out.append(h.shown);
    } else if (shown_at != std::string::npos) {
      // An overlapping span widens the one before: a span of the same value
      // that reaches further shows instead, any other shows nothing.
      out.replace(shown_at, std::string::npos, h.from == shown_from ? h.shown : std::string("***"));
    }
    at = h.to;
  }
  out.append(url.substr(at));
  return client_text_for_log(out);
}
