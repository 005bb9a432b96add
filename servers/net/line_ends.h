// Where the next request begins on a connection: web and RTSP clients send
// line ends between requests (after a body, or alone to keep a connection),
// and those are no request.
#pragma once
#include <cstddef>
#include <string_view>

// How many CRs and LFs stand at the front of input, where a request line is
// expected.
inline size_t line_ends_before_request(std::string_view input) {
  size_t n = 0;
  while (n < input.size() && (input[n] == '\r' || input[n] == '\n')) ++n;
  return n;
}
