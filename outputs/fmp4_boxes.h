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

// What a tfhd gives (a box for which has(b, 4) holds): its flags, its track
// and the sample defaults it carries, each with whether it carries it (a
// default its flags name but the box is too short for is not carried).
struct tfhd_fields {
  uint32_t flags = 0;
  uint32_t track_id = 0;
  uint32_t default_duration = 0;
  uint32_t default_size = 0;
  uint32_t default_flags = 0;
  bool has_duration = false;
  bool has_size = false;
  bool has_flags = false;
};

inline tfhd_fields read_tfhd(const uint8_t* data, const box& tfhd) {
  tfhd_fields t;
  t.flags = be32(data + tfhd.body) & 0xffffff;
  t.track_id = be32(data + tfhd.body + 4);
  size_t at = tfhd.body + 8 + ((t.flags & tfhd_base_data_offset) ? 8 : 0) +
              ((t.flags & tfhd_description_index) ? 4 : 0);
  // Each default the tfhd has, in the order they are written.
  struct field {
    uint32_t flag;
    uint32_t* value;
    bool* given;
  };
  for (const field& f : {field{tfhd_default_duration, &t.default_duration, &t.has_duration},
                         field{tfhd_default_size, &t.default_size, &t.has_size},
                         field{tfhd_default_flags, &t.default_flags, &t.has_flags}}) {
    if (!(t.flags & f.flag)) continue;
    if (at + 4 <= tfhd.end) {
      *f.value = be32(data + at);
      *f.given = true;
    }
    at += 4;
  }
  return t;
}

// Where entry i of a trun with these flags, whose entries begin at entries
// and are entry bytes long each, holds field (trun_sample_duration,
// trun_sample_size, trun_sample_flags or trun_composition_offset), when the
// flags have it.
inline size_t trun_field_at(uint32_t flags, size_t entries, size_t entry, uint32_t i, uint32_t field) {
  size_t before = 0;
  for (uint32_t f : {trun_sample_duration, trun_sample_size, trun_sample_flags})
    if (f < field && (flags & f)) before += 4;
  return entries + size_t(i) * entry + before;
}

// How a trun (a box for which has(b, 4) holds) lays out its samples: its
// flags, its sample count, where the first sample's own flags lie, and
// where its entries begin and how long each is. Offsets are of data; the
// caller checks them against the box's end.
struct trun_layout {
  uint32_t flags = 0;
  uint32_t count = 0;
  size_t first_sample_flags = 0;  // where first_sample_flags lies: 0 when the trun has none
  size_t entries = 0;             // offset of the first entry
  size_t entry = 0;               // bytes per entry
  size_t at(uint32_t i, uint32_t field) const { return trun_field_at(flags, entries, entry, i, field); }
};

inline trun_layout read_trun(const uint8_t* data, const box& trun) {
  trun_layout l;
  l.flags = be32(data + trun.body) & 0xffffff;
  l.count = be32(data + trun.body + 4);
  size_t at = trun.body + 8 + ((l.flags & trun_data_offset) ? 4 : 0);
  if (l.flags & trun_first_sample_flags) {
    l.first_sample_flags = at;
    at += 4;
  }
  l.entries = at;
  for (uint32_t f : {trun_sample_duration, trun_sample_size, trun_sample_flags, trun_composition_offset})
    if (l.flags & f) l.entry += 4;
  return l;
}

}  // namespace fmp4_boxes
