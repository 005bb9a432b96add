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

constexpr char small_letter(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

template <class Word>
uint64_t word_at(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The words at a and b, of Word's size, are the same once folded.
template <class Word>
bool same_word(const char* a, const char* b) {
  return small_letters(word_at<Word>(a)) == small_letters(word_at<Word>(b));
}

}  // namespace

bool same_letters_any_case(const char* a, const char* b, size_t size) {
  // Whole words, the last one overlapping the one before where the size is
  // no multiple of its width: no byte is left for a loop of its own.
  if (size >= 8) {
    for (size_t i = 0; i + 8 < size; i += 8)
      if (!same_word<uint64_t>(a + i, b + i)) return false;
    return same_word<uint64_t>(a + size - 8, b + size - 8);
  }
  if (size >= 4) return same_word<uint32_t>(a, b) && same_word<uint32_t>(a + size - 4, b + size - 4);
  for (size_t i = 0; i < size; ++i)
    if (small_letter(a[i]) != small_letter(b[i])) return false;
  return true;
}

bool auth_scheme_is(std::string_view credentials, std::string_view scheme) {
  return credentials.size() > scheme.size() && credentials[scheme.size()] == ' ' &&
         same_any_case(credentials.substr(0, scheme.size()), scheme);
}
