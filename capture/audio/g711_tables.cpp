// Companding tables indexed by (sample + 32768) >> 2.
#include "capture/audio/g711.h"

#include <mutex>

namespace {

// 65536 sample values over 16384 entries: four neighbouring values share one code.
uint8_t alaw_table[16384];
uint8_t ulaw_table[16384];

// Decodes one A-law code; a set top bit means positive. 0xD5 gives 8, the smallest positive level.
int alaw_linear(uint8_t code) {
  code ^= 0x55;
  int t = (code & 0x0F) << 4;
  int seg = (code & 0x70) >> 4;
  if (seg == 0) t += 8;
  else if (seg == 1) t += 0x108;
  else t = (t + 0x108) << (seg - 1);
  return (code & 0x80) ? t : -t;
}

int ulaw_linear(uint8_t code) {
  code = uint8_t(~code);
  int t = ((code & 0x0F) << 3) + 0x84;
  t <<= (code & 0x70) >> 4;
  return (code & 0x80) ? (0x84 - t) : (t - 0x84);
}

// Inverts the decoder: each code runs up to the midpoint between its level and the next, in table
// steps of 4. For A-law, levels 8 and 24 give (8 + 24 + 4) >> 3 = 4, so samples 0 to 15 get 0xD5.
// Negative samples mirror this with the top bit flipped.
void build(uint8_t* table, int (*linear)(uint8_t), uint8_t mask) {
  int j = 0;
  for (int i = 0; i < 127; ++i) {
    int t = (linear(uint8_t(i ^ mask)) + linear(uint8_t((i + 1) ^ mask)) + 4) >> 3;
    for (; j < t && j < 8192; ++j) {
      table[8192 + j] = uint8_t(i ^ mask);
      if (j > 0) table[8192 - j] = uint8_t((i ^ mask) ^ 0x80);
    }
  }
  // Everything above the last midpoint takes the loudest code.
  for (; j < 8192; ++j) {
    table[8192 + j] = uint8_t(127 ^ mask);
    if (j > 0) table[8192 - j] = uint8_t((127 ^ mask) ^ 0x80);
  }
  // The mirror stops at index 1, so the entry for -32768 copies its neighbour.
  table[0] = table[1];
}

void encode(const uint8_t* table, const int16_t* samples, size_t length, uint8_t* out) {
  for (size_t i = 0; i < length / 2; ++i) out[i] = table[(int(samples[i]) + 32768) >> 2];
}

}  // namespace

// Must run before any encoding: until then the tables hold zeros and every sample would code as 0.
void g711_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    build(alaw_table, alaw_linear, 0xD5);
    build(ulaw_table, ulaw_linear, 0xFF);
  });
}

void encode_alaw(const int16_t* samples, size_t length, uint8_t* out) { encode(alaw_table, samples, length, out); }
void encode_ulaw(const int16_t* samples, size_t length, uint8_t* out) { encode(ulaw_table, samples, length, out); }
