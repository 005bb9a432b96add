// Header field names and authentication schemes, in any letter case.
#include "core/header_names.h"

#include "core/byte_words.h"

#include <cstdint>

namespace {

// The word with each ASCII capital letter made small; other bytes, those of
// 0x80 and above too, unchanged.
uint64_t small_letters(uint64_t w) {
  using namespace byte_words;
  uint64_t low7 = w & ~highs;
  uint64_t from_a = low7 + ones * (0x80 - 'A');      // top bit: the byte is 'A' or above
  uint64_t past_z = low7 + ones * (0x80 - 'Z' - 1);  // top bit: the byte is above 'Z'
  uint64_t capital = from_a & ~past_z & ~w & highs;
  return w | (capital >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

uint64_t word_at(const char* p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

}  // namespace

bool same_letters_any_case(const char* a, const char* b, size_t size) {
  for (size_t i = 0; i < size; i += 8) {
    size_t n = size - i < 8 ? size - i : 8;
    if (small_letters(word_at(a + i, n)) != small_letters(word_at(b + i, n))) return false;
  }
  return true;
}

bool auth_scheme_is(std::string_view credentials, std::string_view scheme) {
  return credentials.size() > scheme.size() && credentials[scheme.size()] == ' ' &&
         same_any_case(credentials.substr(0, scheme.size()), scheme);
}
