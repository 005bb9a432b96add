// A strict reader of one fMP4 fragment for the tests: the samples of each
// traf as its numbers find them, or the first fault in those numbers.
#pragma once
#include "core/big_endian.h"
#include "outputs/fmp4_fragment.h"
#include "tests/publish/unit_recorder.h"

#include <string>
#include <utility>
#include <vector>

// One sample as a reader finds it by the moof's numbers.
struct walked_sample {
  bytes media;
  uint32_t duration = 0;
  uint32_t flags = 0;
  bool operator==(const walked_sample& o) const {
    return media == o.media && duration == o.duration && flags == o.flags;
  }
};
struct walked_traf {
  uint32_t track = 0;
  uint64_t decode_time = 0;
  std::vector<walked_sample> samples;
};

// Walks one fragment (a moof and its mdat, nothing else) as a strict reader
// would: every box size adds up to its parent's, each traf has a tfhd, a
// tfdt and one trun whose size fits its sample count, and each trun's data
// offset, counted from the moof, points into the mdat with all its
// samples' media. The trafs in order, or the first fault found.
inline std::vector<walked_traf> walk_fragment(const bytes& f, const fmp4_init& init, std::string& fault) {
  std::vector<walked_traf> trafs;
  auto fail = [&](const std::string& why) {
    fault = why;
    return std::vector<walked_traf>{};
  };
  auto type_at = [&](size_t at) { return std::string(f.begin() + long(at) + 4, f.begin() + long(at) + 8); };
  if (f.size() < 16 || type_at(0) != "moof") return fail("no moof first");
  const size_t moof_end = be32(f.data());
  if (moof_end < 16 || moof_end + 8 > f.size() || type_at(moof_end) != "mdat") return fail("no mdat after the moof");
  const size_t mdat_body = moof_end + 8, mdat_end = moof_end + be32(f.data() + moof_end);
  if (mdat_end != f.size()) return fail("the mdat's size is not what follows the moof");
  // The boxes of [begin, end), which must fill it.
  auto children = [&](size_t begin, size_t end, std::vector<std::pair<std::string, size_t>>& out) {
    for (size_t at = begin; at < end;) {
      if (end - at < 8 || be32(f.data() + at) < 8 || be32(f.data() + at) > end - at) return false;
      out.push_back({type_at(at), at});
      at += be32(f.data() + at);
    }
    return true;
  };
  std::vector<std::pair<std::string, size_t>> in_moof;
  if (!children(8, moof_end, in_moof)) return fail("the moof's boxes do not add up to its size");
  if (in_moof.empty() || in_moof[0].first != "mfhd") return fail("no mfhd first in the moof");
  for (const auto& t : in_moof) {
    if (t.first != "traf") continue;
    std::vector<std::pair<std::string, size_t>> in_traf;
    if (!children(t.second + 8, t.second + be32(f.data() + t.second), in_traf))
      return fail("a traf's boxes do not add up to its size");
    walked_traf w;
    uint32_t tfhd_flags = 0, default_duration = 0, default_size = 0, default_flags = 0;
    int tfhds = 0, tfdts = 0, truns = 0;
    for (const auto& b : in_traf) {
      const uint8_t* p = f.data() + b.second;
      const uint32_t flags = be32(p + 8) & 0xffffff;
      if (b.first == "tfhd") {
        ++tfhds;
        tfhd_flags = flags;
        w.track = be32(p + 12);
        const fmp4_track* track = init.track(w.track);
        if (!track) return fail("a traf of a track the init segment does not have");
        default_duration = track->default_sample_duration;
        default_size = track->default_sample_size;
        default_flags = track->default_sample_flags;
        size_t at = 16 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0);
        for (auto field : {std::make_pair(0x8u, &default_duration), std::make_pair(0x10u, &default_size),
                           std::make_pair(0x20u, &default_flags)}) {
          if (!(flags & field.first)) continue;
          *field.second = be32(p + at);
          at += 4;
        }
      } else if (b.first == "tfdt") {
        ++tfdts;
        w.decode_time = p[8] == 1 ? be64(p + 12) : be32(p + 12);
      } else if (b.first == "trun") {
        ++truns;
        if (tfhds != 1 || !(tfhd_flags & 0x20000) || (tfhd_flags & 0x1))
          return fail("a trun whose data does not count from the moof");
        if (!(flags & 0x1)) return fail("a trun without a data offset");
        const uint32_t count = be32(p + 12);
        const size_t fields = ((flags & 0x100) ? 1 : 0) + ((flags & 0x200) ? 1 : 0) + ((flags & 0x400) ? 1 : 0) +
                              ((flags & 0x800) ? 1 : 0);
        size_t at = 20 + ((flags & 0x4) ? 4 : 0);
        if (be32(p) != at + size_t(count) * 4 * fields) return fail("a trun's size is not that of its samples");
        size_t data = be32(p + 16);
        if (data < mdat_body || data >= mdat_end) return fail("a trun's data offset points outside the mdat");
        for (uint32_t i = 0; i < count; ++i, at += 4 * fields) {
          walked_sample s;
          size_t field = at;
          s.duration = (flags & 0x100) ? be32(p + field) : default_duration;
          field += (flags & 0x100) ? 4 : 0;
          const uint32_t size = (flags & 0x200) ? be32(p + field) : default_size;
          field += (flags & 0x200) ? 4 : 0;
          s.flags = (flags & 0x400) ? be32(p + field) : default_flags;
          if (i == 0 && (flags & 0x4)) s.flags = be32(p + 20);
          if (size > mdat_end - data) return fail("a sample's media runs past the mdat");
          s.media.assign(f.begin() + long(data), f.begin() + long(data + size));
          data += size;
          w.samples.push_back(s);
        }
      }
    }
    if (tfhds != 1 || tfdts != 1 || truns != 1) return fail("a traf without its tfhd, tfdt and one trun");
    trafs.push_back(w);
  }
  if (trafs.empty()) return fail("a moof without a traf");
  return trafs;
}

