// Client text escaped and cut for the log.
#include "core/client_text.h"

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Bytes text[at] takes when shown.
size_t shown_size(unsigned char c) { return needs_escape(c) ? 4 : c == '\\' ? 2 : 1; }

// Whether a UTF-8 character goes on at text[at] (a continuation byte).
bool continues_character(std::string_view text, size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

}  // namespace

std::string client_text_for_log(std::string_view text, size_t most) {
  static const char hex[] = "0123456789ABCDEF";
  // The bytes of text shown whole within most.
  size_t shown = 0, room = 0;
  while (shown < text.size() && room + shown_size(static_cast<unsigned char>(text[shown])) <= most) {
    room += shown_size(static_cast<unsigned char>(text[shown]));
    ++shown;
  }
  // A cut inside a UTF-8 character drops the whole character (one is at
  // most four bytes: a longer run of such bytes is no character).
  if (shown < text.size())
    for (int back = 0; back < 3 && shown > 0 && continues_character(text, shown); ++back) --shown;
  std::string out;
  out.reserve(room + 24);
  for (size_t i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (needs_escape(c)) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(char(c));
    }
  }
  if (shown < text.size()) out += "...(" + std::to_string(text.size() - shown) + " more bytes)";
  return out;
}
