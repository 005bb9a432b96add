// mp4_file_timeline: restarts the timeline of the stream's MP4 boxes per record file.
#include "outputs/record/mp4_file_timeline.h"

#include <cstring>

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

// One box inside [at, end): its type, where its body begins and where it ends.
struct box {
  char type[5] = {};
  size_t start = 0, body = 0, end = 0;
};

bool next_box(const uint8_t* d, size_t& at, size_t end, box& b) {
  if (end - at < 8) return false;
  uint64_t size = be32(d + at);
  size_t header = 8;
  if (size == 1) {
    if (end - at < 16) return false;
    size = be64(d + at + 8);
    header = 16;
  } else if (size == 0) {
    size = end - at;
  }
  if (size < header || size > end - at) return false;
  std::memcpy(b.type, d + at + 4, 4);
  b.start = at;
  b.body = at + header;
  b.end = at + size_t(size);
  at = b.end;
  return true;
}

// The first box of a type inside [at, end).
bool find_box(const uint8_t* d, size_t at, size_t end, const char* type, box& found) {
  box b;
  while (next_box(d, at, end, b))
    if (std::memcmp(b.type, type, 4) == 0) return found = b, true;
  return false;
}

// A full box's body after its version and flags, when it holds need bytes.
bool full_body(const box& b, size_t need) { return b.end >= b.body + 4 + need; }

int64_t scale(int64_t value, int64_t to, int64_t from) {
  return from ? int64_t(__int128(value) * to / from) : 0;
}

}  // namespace

mp4_file_timeline::track* mp4_file_timeline::find(uint32_t id) {
  for (auto& t : tracks_)
    if (t.id == id) return &t;
  return nullptr;
}

void mp4_file_timeline::begin(const uint8_t* init, size_t length, std::vector<uint8_t>& header) {
  header.assign(init, init + length);
  tracks_.clear();
  started_ = false;
  start_ns_ = 0;
  uint8_t* d = header.data();
  box moov, b;
  if (!find_box(d, 0, length, "moov", moov)) return;
  uint32_t movie_scale = 0;
  if (find_box(d, moov.body, moov.end, "mvhd", b) && full_body(b, 20))
    movie_scale = be32(d + b.body + 4 + (d[b.body] == 1 ? 16 : 8));
  size_t at = moov.body;
  while (next_box(d, at, moov.end, b)) {
    if (std::memcmp(b.type, "trak", 4) != 0) continue;
    track t;
    box part, mdia;
    if (find_box(d, b.body, b.end, "tkhd", part) && full_body(part, 20))
      t.id = be32(d + part.body + 4 + (d[part.body] == 1 ? 16 : 8));
    if (find_box(d, b.body, b.end, "mdia", mdia) && find_box(d, mdia.body, mdia.end, "mdhd", part) &&
        full_body(part, 20))
      t.timescale = be32(d + part.body + 4 + (d[part.body] == 1 ? 16 : 8));
    box edts, elst;
    if (find_box(d, b.body, b.end, "edts", edts)) {
      if (find_box(d, edts.body, edts.end, "elst", elst) && full_body(elst, 4)) {
        // Empty edits delay the first edit that shows media: that media time
        // is shown at the sum of their durations.
        const bool wide = d[elst.body] == 1;
        const size_t entry = wide ? 20 : 12;
        uint32_t count = be32(d + elst.body + 4);
        size_t p = elst.body + 8;
        int64_t delay = 0;
        for (uint32_t i = 0; i < count && p + entry <= elst.end; ++i, p += entry) {
          int64_t duration = wide ? int64_t(be64(d + p)) : int64_t(be32(d + p));
          int64_t media_time = wide ? int64_t(be64(d + p + 8)) : int64_t(int32_t(be32(d + p + 4)));
          if (media_time == -1) {
            delay += duration;
            continue;
          }
          t.shown_at = scale(delay, t.timescale, movie_scale) - media_time;
          break;
        }
      }
      std::memcpy(d + edts.start + 4, "free", 4);  // the file shows its media from its start
    }
    if (t.id && t.timescale) tracks_.push_back(t);
  }
}

void mp4_file_timeline::fragment(uint8_t* d, size_t length) {
  box b;
  size_t at = 0;
  while (next_box(d, at, length, b))
    if (std::memcmp(b.type, "moof", 4) == 0) move_decode_times(d, b.body, b.end);
}

void mp4_file_timeline::move_decode_times(uint8_t* d, size_t body, size_t end) {
  struct decode_time {
    track* t;
    size_t at;
    bool wide;
    int64_t value;
  };
  std::vector<decode_time> times;
  box traf;
  size_t at = body;
  while (next_box(d, at, end, traf)) {
    if (std::memcmp(traf.type, "traf", 4) != 0) continue;
    box tfhd, tfdt;
    if (!find_box(d, traf.body, traf.end, "tfhd", tfhd) || !full_body(tfhd, 4)) continue;
    if (!find_box(d, traf.body, traf.end, "tfdt", tfdt) || !full_body(tfdt, 4)) continue;
    track* t = find(be32(d + tfhd.body + 4));
    if (!t) continue;
    const bool wide = d[tfdt.body] == 1;
    if (wide && !full_body(tfdt, 8)) continue;
    int64_t value = wide ? int64_t(be64(d + tfdt.body + 4)) : int64_t(be32(d + tfdt.body + 4));
    times.push_back({t, tfdt.body + 4, wide, value});
  }
  if (!started_ && !times.empty()) {
    // The file begins where the earliest of its first fragment's tracks is shown.
    started_ = true;
    bool first = true;
    for (const auto& dt : times) {
      int64_t ns = scale(dt.value + dt.t->shown_at, 1000000000, dt.t->timescale);
      if (first || ns < start_ns_) start_ns_ = ns;
      first = false;
    }
  }
  for (auto& dt : times) {
    track& t = *dt.t;
    if (!t.shifted) {
      t.shift = scale(start_ns_, t.timescale, 1000000000) - t.shown_at;
      t.shifted = true;
    }
    int64_t moved = dt.value - t.shift;
    if (moved < 0) moved = 0;
    if (dt.wide) put64(d + dt.at, uint64_t(moved));
    else put32(d + dt.at, uint32_t(moved));
  }
}
