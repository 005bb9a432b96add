// Taking an HTTP request apart: head, parameters, header values, URL decoding.
//
// The session hands these functions the bytes of ONE request (its head, or its
// head and body), never the whole connection buffer, so a header or a form
// pair of a pipelined request behind it can never leak into this one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using http_params = std::vector<std::pair<std::string, std::string>>;

// The longest request head taken (request line, header lines and the blank
// line). Every connection the box takes may hold one unfinished, so this is
// what a crowd of heads never ended costs: a browser's head is a few kB.
constexpr size_t max_request_head = 16 * 1024;

// What the request line gives: method and URL (request target as sent).
struct request_line {
  std::string method;
  std::string url;
};

// Matches "METHOD URL HTTP/1.x\r\n" followed by the header lines and the blank
// line; false when the text is no such request. HTTP/1.0 may send no header
// line at all; the other versions need one (HTTP/1.1 its Host).
bool match_request_line(std::string_view text, request_line& out);

// The head state that parse_request_head fills on the session.
struct request_head {
  uint64_t header_length = 0;  // bytes up to and including the blank line
  uint64_t content_length = 0;
  std::string content_type;
  std::string boundary;
  std::string upload_id;
  // A Transfer-Encoding header: the body has no length to frame it by (the
  // head is taken as complete and content_length stays 0).
  bool chunked = false;
  // A head a proxy may frame otherwise than the box: two Host lines or none
  // in HTTP/1.1, a Content-Length that is no one number, a blank before a
  // field name's colon. Taken as complete, content_length 0: it is refused.
  bool malformed = false;
  // The client wants the connection ended after the reply: "close" among
  // its Connection tokens, or HTTP/1.0 without "keep-alive".
  bool closes = false;
  // An HTTP/1.1 head with a body to come that says "Expect: 100-continue":
  // its client waits for the interim answer (or a while) before sending it.
  bool expects_continue = false;
};

// Just past the blank line that ends the head at the front of input (its
// line ends CR LF or bare LF), or npos while it has not come. Only a line end
// at or after from is looked at, with the two bytes before it: a caller that
// has searched the input up to its old size hands that in and searches only
// what came since.
size_t find_head_end(std::string_view input, size_t from = 0);

// A head whose lines end in a bare LF (RFC 9112 lets a server accept them)
// gets CR LF line ends, so the rest of the parser sees one form. Only the
// head at the front of input is touched, once its blank line is in; true when
// something was changed.
bool crlf_line_ends(std::string& input);

// True when a whole request (head and, where announced, body) is at the front
// of input. A head parsed on an earlier call is not parsed again. A body is
// framed by its Content-Length whatever the method: a GET's is read too (and
// dropped), never taken for the next request.
bool parse_request_head(std::string_view input, request_head& head);

// Method, path (URL up to "?") and parameters of the request whose bytes are
// given: the query of a GET, the form (or one "xml" pair) of a POST body;
// with url, the request target as sent too. False when no URL or an empty
// path was found.
bool parse_request_params(std::string_view request, std::string& method, std::string& path,
                          http_params& params, std::string* url = nullptr);

// The value of the first header line of that name (in any letter case, as
// field names are; one optional blank after the colon), a part of head; empty
// when there is none (a value found is never empty). Every header a request
// is read by, the login's, the framing's and the cross-site guard's, is
// found here, without an allocation.
std::string_view header_view(std::string_view head, std::string_view name);
// The same value, written only when found.
bool header_value(std::string_view head, std::string_view name, std::string& value);
std::string_view authorization_header(std::string_view head);
bool user_agent_is_edge(std::string_view head);
bool content_length_header(std::string_view head, uint64_t& length);
bool content_type_header(std::string_view head, std::string& type, std::string& boundary);

// "+" as a blank and "%hh" as its byte, as in a query or a form.
std::string url_decoded(std::string_view text);

// Every "[?|&]name=value" pair of a URL, decoded; pairs with an empty name or
// value are skipped.
void append_query_pairs(std::string_view url, http_params& params);
// Every "name=value" pair of a form body, decoded.
void append_form_pairs(std::string_view body, http_params& params);

// First pair named exactly name; the output is untouched when there is none.
// Numbers are read by read_number_param (setter_rules.h).
bool query_param(const http_params& params, std::string_view name, std::string& value);

bool ends_with(std::string_view text, std::string_view suffix);
// key occurs in path and "../" does not.
bool path_contains(std::string_view path, std::string_view key);
// Replaces text by what follows its first blank line, up to the first NUL.
bool request_body(std::string& text);
// Puts a leading "/" on a configured path; false for "" and "/".
bool normalize_path(std::string& path);
// Erases every "../" of the path in one left-to-right pass.
std::string erase_parent_refs(std::string_view path);

// The URL (or a path) for the log: the value of every pair the parser would
// take from it whose decoded name looks like a credential is masked, and so is
// every "&"-item of the query whose name as sent does; then escaped and cut
// as all client text in the log (core/client_text.h).
std::string url_for_log(std::string_view url);
