// RTSP request framing and header lookup.
#include "servers/rtsp/rtsp_request.h"

#include "core/field_lines.h"
#include "core/header_names.h"
#include "servers/net/line_ends.h"

#include <algorithm>
#include <cstdint>

namespace {

// The body length a whole head announces; false when the head is framed in
// a way a proxy may read otherwise, or holds a CR or LF that ends no line
// (every value of the head may come back in a reply, and a line end inside
// one would start a header of the client's making there).
bool framed_body(std::string_view head, size_t& body) {
  content_length_lines lengths;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    field_line f;
    if (at != 0 && split_field_line(line, f)) {
      if (f.blank_before_colon) return false;
      if (same_any_case(f.name, "Content-Length")) lengths.add(f.value);
    }
    at = end + 2;
  }
  if (lengths.bad) return false;
  body = lengths.length > max_rtsp_request ? max_rtsp_request + 1 : size_t(lengths.length);
  return true;
}

}  // namespace

rtsp_take_result take_rtsp_request(std::string& input, rtsp_framing& f, std::string& request) {
  for (;;) {
    if (f.frame_left != 0) {
      // Nothing here takes a client's interleaved frames: they are dropped
      // as they arrive, never gathered whole.
      size_t drop = std::min(f.frame_left, input.size());
      input.erase(0, drop);
      f.frame_left -= drop;
      f.searched = 0;
      return f.frame_left != 0 ? rtsp_take_result::more : rtsp_take_result::frame;
    }
    // Line ends where a request line is expected are no request; what comes
    // after them is framed as ever.
    size_t skip = f.head_length == 0 ? line_ends_before_request(input) : 0;
    if (skip != 0) {
      input.erase(0, skip);
      f.searched = 0;
    }
    if (!input.empty() && input[0] == '$') {
      if (input.size() < 4) return rtsp_take_result::more;
      f.frame_left = (static_cast<size_t>(static_cast<uint8_t>(input[2])) << 8) | static_cast<uint8_t>(input[3]);
      input.erase(0, 4);
      f.searched = 0;
      if (f.frame_left == 0) return rtsp_take_result::frame;
      continue;
    }
    if (f.head_length == 0) {
      // The blank line may straddle what was searched and what came since.
      size_t end = input.find("\r\n\r\n", f.searched > 3 ? f.searched - 3 : 0);
      if (end == std::string::npos) {
        f.searched = input.size();
        return input.size() > max_rtsp_request ? rtsp_take_result::too_big : rtsp_take_result::more;
      }
      if (!framed_body(std::string_view(input).substr(0, end + 4), f.body_length)) {
        f = rtsp_framing{};
        return rtsp_take_result::bad;
      }
      f.head_length = end + 4;
    }
    size_t body = f.body_length;
    if (f.head_length + body > max_rtsp_request) return rtsp_take_result::too_big;
    if (input.size() < f.head_length + body) return rtsp_take_result::more;
    request.assign(input, 0, f.head_length);
    input.erase(0, f.head_length + body);
    f = rtsp_framing{};
    return rtsp_take_result::request;
  }
}

size_t rtsp_body_waiting(const std::string& input, const rtsp_framing& framing) {
  return framing.head_length == 0 || input.size() < framing.head_length ? 0 : input.size() - framing.head_length;
}

std::vector<std::string_view> split_request_lines(std::string_view request) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t end = request.find("\r\n", pos);
    if (end == std::string_view::npos) break;
    if (end == pos) break;
    lines.push_back(request.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

bool rtsp_header_value(const std::vector<std::string_view>& lines, std::string_view name, std::string& value) {
  // Line 0 is the request line; a name is matched only where a header line
  // begins, so text inside another header's value never answers for it.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!header_name_at(line, 0, name)) continue;
    size_t pos = name.size() + 1;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    std::string_view rest = line.substr(pos);
    if (!rest.empty()) value.assign(rest);
    return true;
  }
  return false;
}

std::string_view request_method(std::string_view first_line) {
  return first_line.substr(0, first_line.find(' '));
}

std::string_view request_url(std::string_view first_line) {
  size_t start = first_line.find(' ');
  if (start == std::string_view::npos) return {};
  ++start;
  size_t end = first_line.find(' ', start);
  return first_line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string_view url_path(std::string_view url) {
  size_t from = url.find("//");
  from = from == std::string_view::npos ? 0 : from + 2;
  size_t slash = url.find('/', from);
  if (slash == std::string_view::npos) return url;
  return url.substr(slash);
}
