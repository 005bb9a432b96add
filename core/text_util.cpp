// Small text conversions shared by the configuration and the device services.
#include "core/text_util.h"

#include <cctype>
#include <cstdio>

// Converts between raw bytes and text, and checks or cleans strings. The functions share no
// mutable state: each builds a new string or only tests its input. Percent-decoding an encoded
// text gives the original bytes back, because the encoder escapes '%' itself. The 18-byte buffer
// here holds exactly 17 characters and the terminator.
std::string mac_to_text(const uint8_t bytes[6]) {
  char text[18];
  std::snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", unsigned(bytes[0]), unsigned(bytes[1]),
                unsigned(bytes[2]), unsigned(bytes[3]), unsigned(bytes[4]), unsigned(bytes[5]));
  return text;
}

std::string sanitize_hostname(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // The limit of 128 stops a locale from letting high bytes pass as letters.
    if (u < 128 && std::isalnum(u)) {
      out += c;
    } else if (c == '-') {
      if (!out.empty() && out.back() != '-') out += c;
    }
  }
  // The cut can expose a '-', so trimming comes after it: 62 letters, '-' and another letter are
  // cut to 63 characters, then trimmed to 62.
  if (out.size() > 63) out.resize(63);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// The explicit length 3 puts NUL in the search set; a plain literal would end before it.
bool is_single_line(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

bool is_mac_text(const std::string& text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Indexes 2, 5, 8, 11 and 14 must hold ':', the other twelve a hex digit.
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
  }
  return true;
}

std::vector<std::string> split_at(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // After a trailing separator start equals the size, which substr accepts, so "a:" gives "a"
    // and "".
    parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

std::string percent_encoded(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside the text. Output is not scanned again: "%2541" becomes
    // "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string lower_hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}
