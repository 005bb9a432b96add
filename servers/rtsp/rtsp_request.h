// Cutting an RTSP connection's bytes into requests and taking a request apart.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The most a client may make one connection buffer before a request is
// complete (head and body): every connection the server takes may hold that
// much, and no request served here comes near it.
constexpr size_t max_rtsp_request = 16 * 1024;

enum class rtsp_take_result {
  request,  // one request was taken off the front of input
  frame,    // the last bytes of an interleaved frame were dropped
  more,     // wait for more bytes
  too_big,  // the client exceeded max_rtsp_request
  bad,      // a head whose end or values are not sure (left at the front of input)
};

// What framing keeps of a connection's input from one call to the next; all
// zero at the start of a connection and whenever the input is dropped.
struct rtsp_framing {
  size_t frame_left = 0;   // still to drop of an interleaved frame
  size_t searched = 0;     // bytes of input already searched for a head's end
  size_t head_length = 0;  // of a whole head whose body is still coming; 0: none
  size_t body_length = 0;  // that body's Content-Length
};

// Takes the next request (head and any Content-Length body) off the front of
// input. Interleaved frames ('$', channel, 16-bit length) in front of it, such
// as a client's RTCP receiver reports, are dropped as their bytes arrive, so
// a request behind one is still answered. The end of each frame is answered
// as frame. CRs and LFs where a request line is expected are dropped: input
// that holds nothing else is left empty (more). An unfinished head is
// searched only in the bytes appended since the last call. A head with two
// lengths, a length that is no number, a blank before a field name's colon
// or a CR or LF that ends no line is bad: where its request ends is not sure.
rtsp_take_result take_rtsp_request(std::string& input, rtsp_framing& framing, std::string& request);

// What take_rtsp_request left when it answered more: the bytes of a body
// that have come behind a whole head, waiting for the rest; 0 while the
// head is unfinished.
size_t rtsp_body_waiting(const std::string& input, const rtsp_framing& framing);

// The request head cut at each CR LF, up to the first empty line.
std::vector<std::string_view> split_request_lines(std::string_view request);

// The first header line named name (compared without regard to case, the
// name then ':'): true, and its value, leading blanks skipped, replaces value
// when not empty. The request line is never a header.
bool rtsp_header_value(const std::vector<std::string_view>& lines, std::string_view name, std::string& value);

// The request line's method (up to its first blank) and URL (the next word).
std::string_view request_method(std::string_view first_line);
std::string_view request_url(std::string_view first_line);

// The path of an RTSP URL: from the first "/" after "//" to the end, query
// included; the whole URL when there is no such "/".
std::string_view url_path(std::string_view url);
