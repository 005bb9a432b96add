// Client text escaped and cut for the log.
#include "core/client_text.h"

#include "core/byte_words.h"

#include <algorithm>
#include <cstdint>

namespace {

// A byte shown as itself whatever follows it: printable ASCII but the
// backslash.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

// Nonzero when a byte of w is not plain (below 0x20, DEL, the backslash or
// above 0x7f).
constexpr uint64_t other_bytes(uint64_t w) {
  using namespace byte_words;
  return (w & highs) | bytes_below(w, 0x20) | bytes_equal(w, 0x7f) | bytes_equal(w, '\\');
}

// The end of the run of plain bytes that starts at from.
inline size_t plain_run_end(std::string_view text, size_t from) {
  size_t i = byte_words::skip_plain_words(text, from, other_bytes);
  while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

bool continuation(std::string_view text, size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
  if (at >= text.size()) return false;
  unsigned char c = static_cast<unsigned char>(text[at]);
  return c >= low && c <= high;
}

// The bytes of the valid UTF-8 character at text[at] (its lead byte at or
// above 0x80), 0 when none begins there: no overlong form, no surrogate,
// nothing above U+10FFFF.
size_t utf8_length(std::string_view text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  if (c >= 0xC2 && c <= 0xDF) return continuation(text, at + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    return continuation(text, at + 1, low, high) && continuation(text, at + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    return continuation(text, at + 1, low, high) && continuation(text, at + 2) && continuation(text, at + 3) ? 4
                                                                                                          : 0;
  }
  return 0;
}

// The code point of the valid UTF-8 character of n bytes at text[at].
uint32_t code_point(std::string_view text, size_t at, size_t n) {
  static constexpr unsigned char lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<unsigned char>(text[at]) & lead_bits[n];
  for (size_t i = 1; i < n; ++i) cp = cp << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return cp;
}

// Unicode's format characters (category Cf) and its line and paragraph
// separators (Zl, Zp), as of Unicode 17: invisible, yet a viewer that honours
// them reorders the rest of the line (the direction marks, embeddings,
// overrides and isolates), splits it (U+2028, U+2029) or hides text in it
// (zero widths, the tags).
constexpr struct {
  uint32_t first, last;
} format_ranges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool format_character(uint32_t cp) {
  for (const auto& r : format_ranges) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    const char escape[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
    out.append(escape, 4);
  }
}

}  // namespace

std::string client_text_for_log(std::string_view text, size_t most) {
  const size_t n = text.size();
  size_t run_end = plain_run_end(text, 0);
  if (run_end == n && n <= most) return std::string(text);

  std::string out;
  out.reserve(std::min(n, most) + 32);
  size_t room = most;  // bytes of shown form still to be had
  size_t at = 0;       // the next byte of text to show
  for (;;) {
    const size_t take = std::min(run_end - at, room);
    out.append(text.data() + at, take);
    room -= take;
    at += take;
    if (at < run_end || at == n) break;
    // text[at] needs a look of its own: it and the bytes of its character
    // are shown whole or not at all.
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    bool escaped = true;
    if (c == '\\') {
      escaped = false;
    } else if (c >= 0x80) {
      length = std::max<size_t>(utf8_length(text, at), 1);
      // C2 80..C2 9F are the C1 controls (0x9b is CSI).
      escaped = length == 1 || (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) ||
                format_character(code_point(text, at, length));
    }
    const size_t shown = escaped ? 4 * length : c == '\\' ? 2 : length;
    if (shown > room) break;
    if (escaped) append_escaped(out, text.substr(at, length));
    else if (c == '\\') out += "\\\\";
    else out.append(text.data() + at, length);
    room -= shown;
    at += length;
    run_end = plain_run_end(text, at);
  }
  if (at < n) out += "...(" + std::to_string(n - at) + " more bytes)";
  return out;
}
