// Client text escaped and cut for the log.
#include "core/client_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// A byte shown as itself whatever follows it: printable ASCII but the
// backslash.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

// Whether any of the eight bytes in w is not plain (below 0x20, DEL, the
// backslash or above 0x7f). Each test is exact for the word as a whole.
bool word_has_other(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  return (w & highs) != 0 || ((w - ones * 0x20) & ~w & highs) != 0 || has_zero(w ^ (ones * 0x7f)) ||
         has_zero(w ^ (ones * '\\'));
}

// The end of the run of plain bytes that starts at from: eight bytes at a
// time while none of them needs a look of its own, and the last few as the
// text's last eight (which overlap bytes found plain already, or come
// before from and then only send the search to the bytes one by one).
size_t plain_run_end(std::string_view text, size_t from) {
  const char* p = text.data();
  size_t i = from, n = text.size();
  uint64_t w;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (word_has_other(w)) break;
  }
  if (i < n && i + 8 > n && n >= 8) {
    std::memcpy(&w, p + n - 8, 8);
    if (!word_has_other(w)) return n;
  }
  while (i < n && plain(static_cast<unsigned char>(p[i]))) ++i;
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
      escaped = length == 1 || (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0);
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
