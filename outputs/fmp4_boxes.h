// Walking the boxes of fragmented MP4 and the flags of its fragment boxes,
// for the code that reads fragments and the code that edits a client's copy.
#pragma once
#include "core/big_endian.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fmp4_boxes {

struct box {
  char type[5] = {};
  size_t start = 0;
  size_t body = 0;  // offset of the first byte after the header
  size_t end = 0;
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// The boxes directly inside [begin, end) of data, in order, while each
// returns true. A box whose size does not fit ends the walk.
template <typename Each>
void for_each_box(const uint8_t* data, size_t begin, size_t end, Each each) {
  size_t at = begin;
  while (at < end && end - at >= 8) {
    uint64_t size = be32(data + at);
    size_t header = 8;
    if (size == 1) {
      if (end - at < 16) return;
      size = be64(data + at + 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return;
    box b;
    std::memcpy(b.type, data + at + 4, 4);
    b.start = at;
    b.body = at + header;
    b.end = at + size_t(size);
    if (!each(b)) return;
    at = b.end;
  }
}

// A full box's body needs its 4 bytes of version and flags and n more.
inline bool has(const box& b, size_t n) { return b.end - b.body >= 4 + n; }

// sample_is_non_sync_sample in the sample flags.
constexpr uint32_t non_sync_sample = 0x10000;

// tfhd flags
constexpr uint32_t tfhd_base_data_offset = 0x1;
constexpr uint32_t tfhd_description_index = 0x2;
constexpr uint32_t tfhd_default_duration = 0x8;
constexpr uint32_t tfhd_default_size = 0x10;
constexpr uint32_t tfhd_default_flags = 0x20;
// The data offsets of the traf's truns count from the moof's first byte.
constexpr uint32_t tfhd_default_base_is_moof = 0x20000;
// trun flags
constexpr uint32_t trun_data_offset = 0x1;
constexpr uint32_t trun_first_sample_flags = 0x4;
constexpr uint32_t trun_sample_duration = 0x100;
constexpr uint32_t trun_sample_size = 0x200;
constexpr uint32_t trun_sample_flags = 0x400;
constexpr uint32_t trun_composition_offset = 0x800;

}  // namespace fmp4_boxes
