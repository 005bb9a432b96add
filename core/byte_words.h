// Byte tests eight bytes at a time, for scans of text that is mostly plain:
// a word of eight bytes is tested in a few operations, and only a word that
// holds a byte of interest is looked at byte by byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace byte_words {

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

// Nonzero when a byte of w is zero.
constexpr uint64_t zero_bytes(uint64_t w) { return (w - ones) & ~w & highs; }
// Nonzero when a byte of w is c.
constexpr uint64_t bytes_equal(uint64_t w, unsigned char c) { return zero_bytes(w ^ (ones * c)); }
// Nonzero when a byte of w is below c (c at most 0x80).
constexpr uint64_t bytes_below(uint64_t w, unsigned char c) { return (w - ones * c) & ~w & highs; }

// Where a byte-by-byte look at text from `from` on must begin: text.size()
// when test (nonzero for a word holding a byte of interest) finds no such
// byte in it, else a place at or before the first one. The last few bytes
// are tested as the text's last eight, which overlap bytes found plain
// already or bytes before from (that only send the look back to the bytes).
template <class Test>
inline size_t skip_plain_words(std::string_view text, size_t from, Test test) {
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t w;
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (test(w)) return i;
  }
  if (i < n && n >= 8) {
    std::memcpy(&w, p + n - 8, 8);
    if (!test(w)) return n;
  }
  return i < n ? i : n;
}

}  // namespace byte_words
