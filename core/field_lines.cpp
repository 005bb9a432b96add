// Field lines and the body length they announce.
#include "core/field_lines.h"

#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the same bytes; text of blanks alone comes out empty, which
// read_digits then refuses.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A non-empty run of digits; false for anything else.
bool read_digits(std::string_view s, uint64_t& n) {
  if (s.empty()) return false;
  n = 0;
  bool over = false;
  // The scan goes on after an overflow, so a later non-digit still makes the whole text fail.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, so n never wraps: with n at 1844674407370955161 a digit 5 still
    // fits, while a digit 6 sets over.
    if (over || n > (UINT64_MAX - digit) / 10)
      over = true;
    else
      n = n * 10 + digit;
  }
  if (over) n = UINT64_MAX;
  return true;
}

}  // namespace

// Splits at the first colon, so "a:b:c" gives name "a" and value "b:c". Both views point into line
// and live no longer than its bytes.
bool split_field_line(std::string_view line, field_line& out) {
  const void* colon = std::memchr(line.data(), ':', line.size());
  if (!colon) return false;
  size_t at = size_t(static_cast<const char*>(colon) - line.data());
  out.name = line.substr(0, at);
  // For "Host : x" at is 5 and line[4] is a blank, so the mark is set; the name keeps that blank.
  out.blank_before_colon = at > 0 && is_blank(line[at - 1]);
  out.value = line.substr(at + 1);
  return true;
}

// State carries over from call to call, so one object must take all lines of one head. "5, 5"
// passes with length 5; "5," fails on the empty piece after the comma, and "5, 6" on the mismatch.
// Once set, bad is not cleared here.
void content_length_lines::add(std::string_view value) {
  for (;;) {
    size_t comma = value.find(',');
    uint64_t n = 0;
    if (!read_digits(trimmed(value.substr(0, comma)), n) || (seen && n != length)) {
      bad = true;
      return;
    }
    seen = true;
    length = n;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}
