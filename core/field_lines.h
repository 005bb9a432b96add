// Reading a request head's field lines the way every server here frames a
// request: the web server and the RTSP server take the same shapes and
// refuse the same ones, so a proxy in front of either never sees a request
// end where the box does not.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// One field line, "name: value", without its line end. False when the line
// has no colon. A blank or tab between the name and its colon is read by
// some proxies as part of the name and by others not (RFC 9112 5.1): it is
// marked, and the head is to be refused.
struct field_line {
  std::string_view name;
  std::string_view value;  // as sent after the colon, blanks and tabs around it kept
  bool blank_before_colon = false;
};
bool split_field_line(std::string_view line, field_line& out);

// The body length a head's Content-Length lines announce. Each line is a
// list of decimal numbers (one, or the same one repeated, as a proxy that
// joins lines writes it); every number of every line must be the same.
// Anything else (a sign, an empty value, two lengths) makes the framing bad:
// a proxy may read another length than the box and take what is left of the
// body for a request of its own.
struct content_length_lines {
  bool seen = false;
  bool bad = false;
  uint64_t length = 0;  // a number beyond 64 bits reads as the largest
  void add(std::string_view value);
};
