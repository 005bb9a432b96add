// Start-code scanning shared by the capture path and the containers.
#include "core/codec/nal_scan.h"

#include <cstring>

namespace {

// Finds Annex B start codes by searching for the 01 byte and checking for two zeros before it. The
// search stops short of the last byte, so a type byte follows each hit. next_start returns the
// first zero of the run and reports the type position separately, since the run's length varies;
// the two wrappers differ only in decoding that byte.
const uint8_t* next_start(const uint8_t* data, size_t length, size_t& type_pos) {
  if (!data || length < 4) return nullptr;
  size_t i = 0;
  while (i + 3 < length) {
    // Skip ahead quickly to a 01 with two zeros before it.
    const void* one = std::memchr(data + i + 2, 1, length - 1 - (i + 2));
    if (!one) return nullptr;
    size_t k = size_t(static_cast<const uint8_t*>(one) - data);
    if (data[k - 1] == 0 && data[k - 2] == 0) {
      size_t first = k - 2;
      while (first > 0 && data[first - 1] == 0) --first;
      type_pos = k + 1;
      return data + first;
    }
    // Makes the next search begin at k + 1, just past the rejected 01.
    i = k - 1;
  }
  return nullptr;
}

}  // namespace

const uint8_t* next_h264_nal(const uint8_t* data, size_t length, uint8_t* type) {
  size_t tp = 0;
  const uint8_t* p = next_start(data, length, tp);
  if (p && type) *type = h264_nal_unit_type(data[tp]);
  return p;
}

const uint8_t* next_h265_nal(const uint8_t* data, size_t length, uint8_t* type) {
  size_t tp = 0;
  const uint8_t* p = next_start(data, length, tp);
  if (p && type) *type = h265_nal_unit_type(data[tp]);
  return p;
}

size_t start_code_length(const uint8_t* p, size_t length) {
  size_t zeros = 0;
  while (zeros < length && p[zeros] == 0) ++zeros;
  // 00 00 00 01 gives 4, while 00 01 or zeros alone give 0.
  if (zeros >= 2 && zeros < length && p[zeros] == 1) return zeros + 1;
  return 0;
}
