// Taking requests apart: request line, head completeness, parameters, header values.
#include "servers/web/http_parse.h"
#include "servers/web/upload_multipart.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Feeds literal request texts to the web server's parsing functions and compares what comes back.
// The cases follow a request inwards: the request line, then whether head and body are complete,
// then parameters, single header values and the upload part. After these come the helpers for
// decoding, paths, line ends and log output. The tests share no state, so each one builds its own
// texts and results and they can run in any order. Several tests preload an output variable to see
// whether a failed lookup leaves it alone or clears it.
struct line_case {
  const char* text;
  bool ok;
  const char* method;
  const char* url;
};

TEST(request_line, needs_a_header_line_and_the_blank_line) {
  const line_case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/a"},
      {"GET /a HTTP/1.1\r\n\r\n", false, "", ""},  // no header line
      {"GET /index.htm HTTP/1.0\r\n\r\n", true, "GET", "/index.htm"},  // HTTP/1.0 needs none
      {"GET /index.htm HTTP/1.0\r\n", false, "", ""},
      {"POST /s?x=1 HTTP/1.0\r\nA: b\r\n\r\nbody", true, "POST", "/s?x=1"},
      {"GET /a HTTP/1.|\r\nA: b\r\n\r\n", true, "GET", "/a"},  // the bracket also takes "|"
      {"GET /a HTTP/1.2\r\nA: b\r\n\r\n", false, "", ""},
      {"GET  /a HTTP/1.1\r\nA: b\r\n\r\n", false, "", ""},  // empty URL
      {"GET /a HTTP/1.1\r\nA: b\r\n", false, "", ""},      // head not complete
      {"GET /a\r\nA: b\r\n\r\n", false, "", ""},
  };
  // The text is both input and failure message, so a failing row names itself by its request.
  for (const auto& c : cases) {
    request_line line;
    EXPECT_EQ(match_request_line(c.text, line), c.ok) << c.text;
    // Method and URL are compared for matching rows only. The empty strings in the other rows are
    // fillers, so nothing here fixes what a failed match leaves in line.
    if (c.ok) {
      EXPECT_EQ(line.method, c.method);
      EXPECT_EQ(line.url, c.url);
    }
  }
}

TEST(request_head, complete_when_head_and_announced_body_are_in) {
  request_head head;
  EXPECT_FALSE(parse_request_head("GET /a HTTP/1.1\r\nHost: x\r\n", head));
  // A zero header_length tells a head that is still arriving from a complete head whose body is
  // still arriving, since both return false.
  EXPECT_EQ(head.header_length, 0u);
  std::string get = "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n";
  EXPECT_FALSE(parse_request_head(get, head));  // a GET's body is framed by its length too
  // The call returned false, yet the head's fields are already filled in. A caller can therefore
  // learn the announced size before the body is in.
  EXPECT_EQ(head.header_length, get.size());
  EXPECT_EQ(head.content_length, 9u);
  EXPECT_TRUE(parse_request_head(get + "123456789", head));

  request_head post;
  std::string text = "POST /set?id=77 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nab";
  // Only "ab" of the five announced bytes is there, so the request is incomplete although length,
  // upload id and type can already be read. Adding "cde" brings the body to exactly five.
  EXPECT_FALSE(parse_request_head(text, post));
  EXPECT_EQ(post.content_length, 5u);
  EXPECT_EQ(post.upload_id, "77");
  EXPECT_EQ(post.content_type, "text/plain");
  text += "cde";
  EXPECT_TRUE(parse_request_head(text, post));

  request_head no_length;
  // Without a Content-Length the body counts as empty, so the request is complete at the blank
  // line and "left over" is not waited for or measured.
  EXPECT_TRUE(parse_request_head("POST /x HTTP/1.1\r\nHost: y\r\n\r\nleft over", no_length));
  EXPECT_EQ(no_length.content_length, 0u);
}

// A body sent in chunks has no length to frame it by: the head is complete
// as it is and says so, whatever the header's letter case.
TEST(request_head, a_transfer_encoding_marks_the_head_chunked) {
  struct row {
    const char* text;
    bool chunked;
  } rows[] = {
      {"POST /set_sys HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"POST /upload HTTP/1.1\r\ntransfer-encoding: chunked\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
       "Content-Length: 40\r\n\r\n",
       true},
      {"GET /a HTTP/1.1\r\nTRANSFER-ENCODING:chunked\r\n\r\n", true},
      {"POST /set_sys HTTP/1.1\r\nHost: b\r\nX-Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\nab", false},
  };
  for (const auto& r : rows) {
    request_head head;
    // The second row announces 40 bytes and brings none, yet counts as complete, because the
    // transfer encoding overrides the length. The last row is complete for the ordinary reason:
    // X-Transfer-Encoding is a different header, and its two announced bytes are present.
    EXPECT_TRUE(parse_request_head(r.text, head)) << r.text;
    EXPECT_EQ(head.chunked, r.chunked) << r.text;
    if (r.chunked) {
      EXPECT_EQ(head.content_length, 0u) << r.text;
      // The second row does declare multipart/form-data, but a chunked head reports no type, so
      // code that picks uploads by type does not pick it.
      EXPECT_EQ(head.content_type, "") << "never taken for an upload";
    }
  }
}

TEST(request_head, multipart_boundary_is_split_off_the_type) {
  request_head head;
  std::string text =
      "POST /upload?id=3 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=----xyz\r\n"
      "Content-Length: 100\r\n\r\n";
  // None of the 100 body bytes has arrived, so the result is false, but type and boundary must be
  // known by then. The boundary keeps its own leading dashes.
  EXPECT_FALSE(parse_request_head(text, head));
  EXPECT_EQ(head.content_type, "multipart/form-data");
  EXPECT_EQ(head.boundary, "----xyz");
}

TEST(request_params, query_form_and_xml) {
  struct param_case {
    const char* request;
    bool ok;
    const char* path;
    http_params params;
  };
  // A pair with an empty value is dropped, as y is in the first row. Broken escapes stay as
  // written. A "|" starts parameters as "?" does, but only "?" cuts the path, hence "/a|n=v" as a
  // path. A POST takes its parameters from the body and ignores the query, and a line end after
  // the last value stays part of that value.
  const param_case cases[] = {
      {"GET /a?x=1&y=&z=3 HTTP/1.1\r\nH: v\r\n\r\n", true, "/a", {{"x", "1"}, {"z", "3"}}},
      {"GET /a?q=a%20b+c HTTP/1.1\r\nH: v\r\n\r\n", true, "/a", {{"q", "a b c"}}},
      {"GET /a?q=5%&r=%zz%4 HTTP/1.1\r\nH: v\r\n\r\n", true, "/a", {{"q", "5%"}, {"r", "%zz%4"}}},
      {"GET /a|n=v HTTP/1.1\r\nH: v\r\n\r\n", true, "/a|n=v", {{"n", "v"}}},
      {"POST /s?ignored=1 HTTP/1.1\r\nH: v\r\n\r\na=1&b=x%2By\r\n", true, "/s", {{"a", "1"}, {"b", "x+y\r\n"}}},
      {"POST /o HTTP/1.1\r\nH: v\r\n\r\n<?xml version=\"1.0\"?><a>b=c</a>", true, "/o",
       {{"xml", "<?xml version=\"1.0\"?><a>b=c</a>"}}},
      {"POST /o HTTP/1.1\r\nH: v\r\n\r\n <?xml a=b", true, "/o", {{"xml", " <?xml a=b"}}},  // blanks first
      {"GX /a?x=1 HTTP/1.1\r\nH: v\r\n\r\n", true, "/a", {}},  // neither GET nor POST
      {"GET ?x=1 HTTP/1.1\r\nH: v\r\n\r\n", false, "", {}},  // empty path
      {"GET /a HTTP/1.1\r\n\r\n", false, "", {}},
  };
  for (const auto& c : cases) {
    std::string method, path;
    http_params params;
    EXPECT_EQ(parse_request_params(c.request, method, path, params), c.ok) << c.request;
    // A refused request has no path or parameters to compare.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.request;
    EXPECT_EQ(params, c.params) << c.request;
  }
}

TEST(request_params, a_post_body_never_reaches_into_the_next_request) {
  // The session hands over exactly head + Content-Length bytes.
  std::string first = "POST /s HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1";
  std::string both = first + "GET /b?a=2 HTTP/1.1\r\nH: v\r\n\r\n";
  std::string method, path;
  http_params params;
  // The view ends in the middle of a longer buffer with no terminating null. A parser that read on
  // to the end of the buffer would make the value of a longer than "1", so it has to respect the
  // view's size.
  ASSERT_TRUE(parse_request_params(std::string_view(both).substr(0, first.size()), method, path, params));
  EXPECT_EQ(params, (http_params{{"a", "1"}}));
}

// A name as a client may spell it: lower case, upper case, or mixed.
std::string spelt(std::string_view name, int how) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    // The cast matters because std::tolower and std::toupper are undefined for negative values,
    // which a plain char can hold.
    unsigned char c = static_cast<unsigned char>(out[i]);
    // 0 gives lower case, 1 upper case, and 2 raises the odd positions, so "Host" becomes "hOsT".
    bool up = how == 1 || (how == 2 && i % 2 == 1);
    out[i] = char(up ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

TEST(header_values, names_in_any_case_and_one_optional_blank) {
  // Field names are the same whatever their letter case (RFC 9110), for
  // every header a request is read by.
  const char* names[] = {"Authorization", "Content-Length", "Content-Type", "Transfer-Encoding",
                         "Expect",        "Connection",     "Host",         "Origin",
                         "Referer",       "User-Agent",     "Sec-Fetch-Site"};
  for (const char* name : names) {
    for (int how = 0; how < 3; ++how) {
      // The header sits between two others, so a value that ran past its line end or came from a
      // neighbour would show.
      std::string head = "POST / HTTP/1.1\r\nX-Before: 1\r\n" + spelt(name, how) + ": the value\r\nX-After: 2\r\n\r\n";
      std::string value = "untouched";
      EXPECT_TRUE(header_value(head, name, value)) << head;
      EXPECT_EQ(value, "the value") << head;
    }
  }

  // What the request's readers make of them.
  std::string head =
      "POST /onvif/device_service HTTP/1.1\r\nhost: box\r\nuser-agent:Mozilla Edge/1\r\nCONTENT-LENGTH:  12 \r\n"
      "authorization: Basic YTpi\r\ncontent-type: application/soap+xml; boundary=zz\r\nExpect: 100-Continue\r\n\r\n";
  std::string value = "untouched";
  // A missing header leaves the caller's string as it was, so a default set beforehand survives.
  EXPECT_FALSE(header_value(head, "Origin", value));
  EXPECT_EQ(value, "untouched");
  // The header is written "user-agent:Mozilla", with no blank after the colon, and the value still
  // starts at its first character.
  EXPECT_TRUE(header_value(head, "User-Agent", value));
  EXPECT_EQ(value, "Mozilla Edge/1");
  EXPECT_TRUE(user_agent_is_edge(head));
  EXPECT_EQ(authorization_header(head), "Basic YTpi");
  uint64_t length = 99;
  EXPECT_TRUE(content_length_header(head, length));
  EXPECT_EQ(length, 12u);  // blanks around it dropped
  std::string type, boundary;
  EXPECT_TRUE(content_type_header(head, type, boundary));
  EXPECT_EQ(type, "application/soap+xml");
  EXPECT_EQ(boundary, "zz");
  request_head parsed;
  // Twelve bytes are added to match the announced length. With head alone the parse below would
  // return false.
  std::string whole = head + std::string(12, 'b');
  EXPECT_TRUE(parse_request_head(whole, parsed));
  EXPECT_EQ(parsed.content_length, 12u);
  // The header's value is matched in any letter case too, as the text says "100-Continue".
  EXPECT_TRUE(parsed.expects_continue);
  EXPECT_EQ(parsed.content_type, "application/soap+xml");
  EXPECT_FALSE(content_length_header("GET / HTTP/1.1\r\nA: b\r\n\r\n", length));
  // Unlike header_value, this reader clears its output when the header is missing: the 12 from
  // above becomes 0.
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(authorization_header("GET / HTTP/1.1\r\nA: b\r\n\r\n"), "");

  // Only a line that begins with the name and a colon is that header: not
  // the name in the request line, in another header's name or value, or a
  // name without its colon, in whatever case.
  const std::pair<const char*, const char*> heads[] = {
      {"GET /?Authorization:x HTTP/1.1\r\nX-Authorization: no\r\nA: Authorization: no\r\n"
       "Authorization no\r\nauthorization:yes\r\n\r\n",
       "yes"},
      {"GET /?authorization:x HTTP/1.1\r\nProxy-AUTHORIZATION: no\r\nA: authorization: no\r\n"
       "AUTHORIZATION no\r\nAuthorizationX: no\r\n\r\n",
       ""},
      {"Authorization: first\r\nAUTHORIZATION: second\r\n\r\n", "second"},
      {"GET / HTTP/1.1\r\nauthorization: first\r\nAuthorization: second\r\n\r\n", "first"},
      {"GET / HTTP/1.1\r\nAuthorization\r\n\r\n", ""},
  };
  // The third text shows that the first line is never read as a header, even when it looks like
  // one, so "second" wins there. In the fourth both are real headers and the first one counts.
  for (const auto& [text, want] : heads) EXPECT_EQ(authorization_header(text), want) << text;
}

TEST(upload_part, its_header_name_in_any_case) {
  // The delimiter in the body is two dashes plus the boundary, so the parser is given "zz" while
  // the text holds "--zz".
  auto body = [](const std::string& line) {
    return "--zz\r\n" + line + "\r\nContent-Type: application/octet-stream\r\n\r\nDATA\r\n--zz--\r\n";
  };
  const struct {
    std::string line;
    bool found;
  } rows[] = {
      {"Content-Disposition: form-data; name=\"upgrade\"; filename=\"a.bin\"", true},
      {"content-disposition: form-data; name=\"upgrade\"; filename=\"a.bin\"", true},
      {"CONTENT-DISPOSITION: form-data; name=\"upgrade\"; filename=\"a.bin\"", true},
      {"X-Content-Disposition: form-data; name=\"upgrade\"; filename=\"a.bin\"", false},
      {"Content-Disposition: form-data; name=\"other\"; filename=\"a.bin\"", false},
  };
  for (const auto& r : rows) {
    upload_part part;
    std::string text = body(r.line);
    // Zero means the part was found. The field name has to be "upgrade", as the row with "other"
    // shows.
    int result = parse_upload_part(text, "zz", part);
    EXPECT_EQ(result == 0, r.found) << r.line;
    if (!r.found) continue;
    // The name reported is the filename attribute, not the form field's name.
    EXPECT_EQ(part.name, "a.bin");
    // data_start and data_size are an offset and a count within text, so nothing is copied out.
    // The line end before the closing delimiter is not part of the data.
    EXPECT_EQ(text.substr(part.data_start, part.data_size), "DATA");
  }
}

TEST(url_decoding, plus_and_percent_escapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%20b+c", "a b c"}, {"%41%62", "Ab"}, {"%4", "%4"}, {"x%", "x%"}, {"%g1", "%g1"}, {"%2e%2E", ".."},
  };
  // An escape is decoded only with two hex digits after the percent sign, in either case: "%41%62"
  // gives "Ab". A cut-off or invalid one, such as "%4" or "%g1", passes through unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(url_decoded(in), out) << in;
}

TEST(query_param, first_occurrence) {
  http_params params{{"n", "12abc"}, {"n", "5"}, {"empty", ""}};
  std::string value = "kept";
  EXPECT_TRUE(query_param(params, "n", value));
  EXPECT_EQ(value, "12abc");
  // A parameter that is present but empty counts as found and overwrites the caller's value,
  // unlike a missing one.
  EXPECT_TRUE(query_param(params, "empty", value));
  EXPECT_EQ(value, "");
  value = "kept";
  EXPECT_FALSE(query_param(params, "missing", value));
  EXPECT_EQ(value, "kept");
}

TEST(path_helpers, suffixes_parents_and_normalising) {
  EXPECT_TRUE(ends_with("/hls/0_12.ts", ".ts"));
  EXPECT_FALSE(ends_with("/hls/0_12.tsx", ".ts"));
  EXPECT_TRUE(path_contains("/onvif/device_service", "/onvif/"));
  // The wanted piece is in the path, but a parent reference makes the answer false.
  EXPECT_FALSE(path_contains("/onvif/../box.ini", "/onvif/"));
  const std::pair<const char*, bool> norm[] = {{"", false}, {"/", false}, {"/a", true}, {"a", true}};
  for (const auto& [in, ok] : norm) {
    std::string p = in;
    // The path is edited in place: "a" gains its leading slash. An empty path and a bare "/" are
    // refused.
    EXPECT_EQ(normalize_path(p), ok) << in;
    if (ok) {
      EXPECT_EQ(p[0], '/');
    }
  }
  // Removing "../" from "....//" joins the remaining dots into a new "../", so the result can
  // still climb and whoever opens the path has to check it.
  EXPECT_EQ(erase_parent_refs("/a/../b/....//c"), "/a/b/../c");  // one pass only
  std::string body = "H\r\n\r\nab\0cd";
  // The constructor above stops at the null byte, so the text is assigned again with its full
  // count of 10 bytes.
  body.assign("H\r\n\r\nab\0cd", 10);
  EXPECT_TRUE(request_body(body));
  // The body ends at the first null byte, so "cd" is lost.
  EXPECT_EQ(body, "ab");
  std::string none = "no blank line";
  EXPECT_FALSE(request_body(none));
  EXPECT_EQ(none, "no blank line");
}

TEST(request_head, bare_lf_heads_get_crlf_line_ends) {
  struct row {
    std::string in;
    std::string out;
    bool changed;
  } rows[] = {
      {"GET / HTTP/1.1\nHost: b\n\n", "GET / HTTP/1.1\r\nHost: b\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: b\n\r\n", "GET / HTTP/1.1\r\nHost: b\r\n\r\n", true},
      {"POST / HTTP/1.1\nContent-Length: 4\n\na\n\nGET", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\n\nGET",
       true},
      {"GET / HTTP/1.1\r\nHost: b\r\n\r\nx\n\n", "GET / HTTP/1.1\r\nHost: b\r\n\r\nx\n\n", false},
      {"GET / HTTP/1.1\nHost: b\n", "GET / HTTP/1.1\nHost: b\n", false},  // the head is not complete yet
  };
  for (auto& r : rows) {
    // The function edits its argument, so it gets a copy and r.in stays intact for the message.
    // Only the head is rewritten: bare line feeds after the blank line belong to the body, where a
    // change would break the announced length.
    std::string text = r.in;
    EXPECT_EQ(crlf_line_ends(text), r.changed) << r.in;
    EXPECT_EQ(text, r.out);
  }
}

TEST(url_for_log, masks_credential_values) {
  EXPECT_EQ(url_for_log("/get_sys?user=admin&pass=secret&x=1"), "/get_sys?user=admin&pass=***&x=1");
  EXPECT_EQ(url_for_log("/set_sys?html_password=a&wifi_hostap_psk=b&frp_token=c"),
            "/set_sys?html_password=***&wifi_hostap_psk=***&frp_token=***");
  EXPECT_EQ(url_for_log("/plain"), "/plain");
}

TEST(url_for_log, masks_by_the_names_the_parser_decodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/get_version?user=u&p%61ss=pw", "/get_version?user=u&p%61ss=***"},
      {"/get_version?=|pass=pw&user=u", "/get_version?=|pass=***&user=u"},
      {"/get_version|pass=pw|user=u", "/get_version|pass=***=u"},  // "|" does not end a value
      {"/get_version?user=u&%50ASS=pw", "/get_version?user=u&%50ASS=***"},
      {"/x?a=1&psk=k|pass=pw&t=1", "/x?a=1&psk=***&t=1"},
      {"/x?pass=", "/x?pass=***"},
      {"/abcdefg?pass=9", "/abcdefg?pass=***"},  // the mark among the last few bytes, after a word
      {"?pass=z", "?pass=***"},                  // shorter than a word
  };
  // Names are compared after decoding, but the log keeps the spelling it was given, so "p%61ss"
  // stays and only its value is hidden. In the third row the value runs on to the next "=", so
  // "pw|user" is masked as a whole.
  for (const auto& [in, out] : cases) EXPECT_EQ(url_for_log(in), out) << in;
  // Whatever the login reads as "pass" never shows.
  for (const auto& [in, out] : cases) {
    http_params params;
    // The same texts go through the query parser, which ties the masking to the names it really
    // produces.
    append_query_pairs(in, params);
    std::string pass;
    if (query_param(params, "pass", pass)) {
      // An empty string is found in every string, so the row "/x?pass=" passes only because the
      // parser stores no pair for it.
      EXPECT_EQ(std::string(out).find(pass), std::string::npos) << in;
    }
  }
}

}  // namespace
