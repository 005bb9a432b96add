// Reading and rewriting the fields of fragmented MP4 that its readers need.
#include "outputs/fmp4_fragment.h"

#include "core/big_endian.h"
#include <algorithm>
#include <cstring>

namespace {

// The boxes directly inside [begin, end) of data, in order. A box whose size
// does not fit ends the walk.
struct box {
  char type[5] = {};
  size_t start = 0;
  size_t body = 0;  // offset of the first byte after the header
  size_t end = 0;
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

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
bool has(const box& b, size_t n) { return b.end - b.body >= 4 + n; }

// sample_is_non_sync_sample in the sample flags.
constexpr uint32_t non_sync_sample = 0x10000;

// tfhd flags
constexpr uint32_t tfhd_base_data_offset = 0x1;
constexpr uint32_t tfhd_description_index = 0x2;
constexpr uint32_t tfhd_default_duration = 0x8;
constexpr uint32_t tfhd_default_size = 0x10;
constexpr uint32_t tfhd_default_flags = 0x20;
// trun flags
constexpr uint32_t trun_data_offset = 0x1;
constexpr uint32_t trun_first_sample_flags = 0x4;
constexpr uint32_t trun_sample_duration = 0x100;
constexpr uint32_t trun_sample_size = 0x200;
constexpr uint32_t trun_sample_flags = 0x400;
constexpr uint32_t trun_composition_offset = 0x800;

// Version 1 of mvhd, tkhd and mdhd has 64-bit creation and modification
// times in front of the field that follows them.
size_t after_times(const uint8_t* data, const box& b) { return has(b, 0) && data[b.body] == 1 ? 16 : 8; }

// The first edit that shows media: the empty edits in front of it, in the
// movie's units, delay its media time.
struct shown_edit {
  bool found = false;
  int64_t delay = 0;
  int64_t media_time = 0;
};

void read_elst(const uint8_t* data, const box& elst, shown_edit& edit) {
  if (!has(elst, 4)) return;
  const bool wide = data[elst.body] == 1;
  const size_t entry = wide ? 20 : 12;
  uint32_t count = be32(data + elst.body + 4);
  size_t p = elst.body + 8;
  int64_t delay = 0;
  for (uint32_t i = 0; i < count && p + entry <= elst.end; ++i, p += entry) {
    int64_t duration = wide ? int64_t(be64(data + p)) : int64_t(be32(data + p));
    int64_t media_time = wide ? int64_t(be64(data + p + 8)) : int64_t(int32_t(be32(data + p + 4)));
    if (media_time == -1) {
      delay += duration;
      continue;
    }
    edit = {true, delay, media_time};
    return;
  }
}

void read_trak(const uint8_t* data, const box& trak, fmp4_track& t, shown_edit& edit,
               std::vector<size_t>& edit_boxes) {
  for_each_box(data, trak.body, trak.end, [&](const box& b) {
    if (b.is("edts")) {
      edit_boxes.push_back(b.start);
      for_each_box(data, b.body, b.end, [&](const box& e) {
        if (e.is("elst") && !edit.found) read_elst(data, e, edit);
        return true;
      });
    } else if (b.is("tkhd") && has(b, after_times(data, b) + 4)) {
      t.id = be32(data + b.body + 4 + after_times(data, b));
    } else if (b.is("mdia")) {
      for_each_box(data, b.body, b.end, [&](const box& m) {
        if (m.is("mdhd") && has(m, after_times(data, m) + 4)) {
          t.timescale = be32(data + m.body + 4 + after_times(data, m));
        } else if (m.is("hdlr") && has(m, 8)) {
          t.video = std::memcmp(data + m.body + 8, "vide", 4) == 0;
        }
        return true;
      });
    }
    return true;
  });
}

}  // namespace

int64_t rescale_time(int64_t value, int64_t to, int64_t from) {
  return from ? int64_t(__int128(value) * to / from) : 0;
}

const fmp4_track* fmp4_init::track(uint32_t id) const {
  for (const fmp4_track& t : tracks)
    if (t.id == id) return &t;
  return nullptr;
}

fmp4_init read_fmp4_init(const uint8_t* data, size_t len) {
  fmp4_init init;
  uint32_t movie_scale = 0;
  std::vector<shown_edit> edits;  // of init.tracks
  for_each_box(data, 0, len, [&](const box& top) {
    if (!top.is("moov")) return true;
    for_each_box(data, top.body, top.end, [&](const box& b) {
      if (b.is("mvhd") && has(b, after_times(data, b) + 4)) {
        movie_scale = be32(data + b.body + 4 + after_times(data, b));
      } else if (b.is("trak")) {
        fmp4_track t;
        shown_edit edit;
        read_trak(data, b, t, edit, init.edit_boxes);
        if (t.id != 0 && t.timescale != 0) {
          init.tracks.push_back(t);
          edits.push_back(edit);
        }
      } else if (b.is("mvex")) {
        for_each_box(data, b.body, b.end, [&](const box& x) {
          // track_ID, description index, duration, size, flags
          if (x.is("trex") && has(x, 20)) {
            for (fmp4_track& t : init.tracks) {
              if (t.id != be32(data + x.body + 4)) continue;
              t.default_sample_duration = be32(data + x.body + 12);
              t.default_sample_size = be32(data + x.body + 16);
              t.default_sample_flags = be32(data + x.body + 20);
            }
          }
          return true;
        });
      }
      return true;
    });
    return false;
  });
  for (size_t i = 0; i < init.tracks.size(); ++i) {
    fmp4_track& t = init.tracks[i];
    if (edits[i].found) t.shown_at = rescale_time(edits[i].delay, t.timescale, movie_scale) - edits[i].media_time;
  }
  init.ok = !init.tracks.empty();
  return init;
}

namespace {

// The durations of a trun's samples, each its own or the default: their
// sum, the last and the longest go into the traf's.
void add_trun_durations(const uint8_t* data, const box& trun, uint32_t flags, uint32_t default_duration,
                        fmp4_fragment::traf& out) {
  uint32_t count = be32(data + trun.body + 4);
  if (count == 0) return;
  out.samples += count;
  if (!(flags & trun_sample_duration)) {
    out.duration += uint64_t(count) * default_duration;
    out.last_duration = default_duration;
    out.longest_duration = std::max<uint64_t>(out.longest_duration, default_duration);
    return;
  }
  size_t at = trun.body + 8 + ((flags & trun_data_offset) ? 4 : 0) + ((flags & trun_first_sample_flags) ? 4 : 0);
  size_t entry = 4 * (1 + ((flags & trun_sample_size) ? 1 : 0) + ((flags & trun_sample_flags) ? 1 : 0) +
                      ((flags & trun_composition_offset) ? 1 : 0));
  for (uint32_t i = 0; i < count && at + 4 <= trun.end; ++i, at += entry) {
    uint32_t d = be32(data + at);
    out.duration += d;
    out.last_duration = d;
    out.longest_duration = std::max<uint64_t>(out.longest_duration, d);
  }
}

void read_traf(const uint8_t* data, const box& traf, const fmp4_init& init, fmp4_fragment::traf& out) {
  uint32_t default_flags = 0;
  bool have_default = false;
  uint32_t default_duration = 0;
  bool have_duration = false;
  bool first_trun = true;
  for_each_box(data, traf.body, traf.end, [&](const box& b) {
    uint32_t flags = has(b, 0) ? be32(data + b.body) & 0xffffff : 0;
    if (b.is("tfhd") && has(b, 4)) {
      out.track_id = be32(data + b.body + 4);
      size_t at = b.body + 8;
      at += (flags & tfhd_base_data_offset) ? 8 : 0;
      at += (flags & tfhd_description_index) ? 4 : 0;
      if ((flags & tfhd_default_duration) && at + 4 <= b.end) {
        default_duration = be32(data + at);
        have_duration = true;
      }
      at += (flags & tfhd_default_duration) ? 4 : 0;
      at += (flags & tfhd_default_size) ? 4 : 0;
      if ((flags & tfhd_default_flags) && at + 4 <= b.end) {
        default_flags = be32(data + at);
        have_default = true;
      }
    } else if (b.is("tfdt") && has(b, 4)) {
      out.decode_time_64 = data[b.body] == 1;
      if (out.decode_time_64 && !has(b, 8)) return true;
      out.decode_time_at = b.body + 4;
      out.decode_time = out.decode_time_64 ? be64(data + b.body + 4) : be32(data + b.body + 4);
    } else if (b.is("trun") && has(b, 4)) {
      if (!have_duration) {
        const fmp4_track* t = init.track(out.track_id);
        default_duration = t ? t->default_sample_duration : 0;
      }
      add_trun_durations(data, b, flags, default_duration, out);
    }
    if (b.is("trun") && first_trun && has(b, 4)) {
      first_trun = false;
      if (!have_default) {
        const fmp4_track* t = init.track(out.track_id);
        default_flags = t ? t->default_sample_flags : 0;
      }
      uint32_t sample_flags = default_flags;
      size_t at = b.body + 8 + ((flags & trun_data_offset) ? 4 : 0);
      if (flags & trun_first_sample_flags) {
        if (at + 4 <= b.end) sample_flags = be32(data + at);
      } else if (flags & trun_sample_flags) {
        at += (flags & trun_sample_duration) ? 4 : 0;
        at += (flags & trun_sample_size) ? 4 : 0;
        if (at + 4 <= b.end && be32(data + b.body + 4) > 0) sample_flags = be32(data + at);
      }
      out.first_sample_sync = (sample_flags & non_sync_sample) == 0;
    }
    return true;
  });
}

fmp4_fragment read_moof(const uint8_t* data, const box& moof, const fmp4_init& init) {
  fmp4_fragment f;
  f.ok = true;
  for_each_box(data, moof.body, moof.end, [&](const box& b) {
    if (b.is("mfhd") && has(b, 4)) {
      f.sequence_at = b.body + 4;
    } else if (b.is("traf")) {
      fmp4_fragment::traf t;
      t.at = b.start;
      read_traf(data, b, init, t);
      f.trafs.push_back(t);
    }
    return true;
  });
  return f;
}

}  // namespace

fmp4_fragment read_fmp4_fragment(const uint8_t* data, size_t len, const fmp4_init& init) {
  fmp4_fragment f;
  for_each_box(data, 0, len, [&](const box& top) {
    if (!top.is("moof")) return true;
    f = read_moof(data, top, init);
    return false;
  });
  return f;
}

std::vector<fmp4_fragment> read_fmp4_fragments(const uint8_t* data, size_t len, const fmp4_init& init) {
  std::vector<fmp4_fragment> fragments;
  for_each_box(data, 0, len, [&](const box& top) {
    if (top.is("moof")) fragments.push_back(read_moof(data, top, init));
    return true;
  });
  return fragments;
}

void write_decode_time(uint8_t* bytes, const fmp4_fragment::traf& t, uint64_t time) {
  if (t.decode_time_at == 0) return;
  if (t.decode_time_64) {
    put64(bytes + t.decode_time_at, time);
  } else {
    put32(bytes + t.decode_time_at, uint32_t(time));
  }
}

bool fmp4_fragment::starts_with_key(const fmp4_init& init) const {
  if (!ok || !init.ok) return true;
  bool has_video = false;
  for (const fmp4_track& t : init.tracks) has_video = has_video || t.video;
  if (!has_video) return true;
  bool video_seen = false;
  for (const traf& t : trafs) {
    const fmp4_track* track = init.track(t.track_id);
    if (!track || !track->video) continue;
    if (!t.first_sample_sync) return false;
    video_seen = true;
  }
  return video_seen;
}

namespace {

// tfhd flag: the data offsets of the traf's truns count from the moof's
// first byte.
constexpr uint32_t tfhd_default_base_is_moof = 0x20000;

// Where a traf's samples lie in its trun, for a traf whose single trun has
// a data offset counted from the moof (how the fmp4 output writes them).
struct sample_table {
  bool ok = false;
  size_t trun = 0;  // the trun box's offset
  uint32_t flags = 0;
  uint32_t count = 0;
  size_t entries = 0;  // offset of the first entry
  size_t entry = 0;    // bytes per entry
  uint32_t default_duration = 0;
  uint32_t default_size = 0;
  uint32_t duration(const uint8_t* data, uint32_t i) const {
    return (flags & trun_sample_duration) ? be32(data + entries + i * entry) : default_duration;
  }
  uint32_t size(const uint8_t* data, uint32_t i) const {
    const size_t at = entries + i * entry + ((flags & trun_sample_duration) ? 4 : 0);
    return (flags & trun_sample_size) ? be32(data + at) : default_size;
  }
};

// The box at offset at of data[0, length), when it has a 32-bit size: a box
// this code resizes.
bool box_at(const uint8_t* data, size_t length, size_t at, box& b) {
  if (at > length || length - at < 8) return false;
  const size_t size = be32(data + at);
  if (size < 8 || size > length - at) return false;
  std::memcpy(b.type, data + at + 4, 4);
  b.start = at;
  b.body = at + 8;
  b.end = at + size;
  return true;
}

sample_table sample_table_of(const uint8_t* data, const box& traf, const fmp4_init& init) {
  sample_table table;
  bool from_moof = false;
  int truns = 0;
  uint32_t track_id = 0;
  bool have_duration = false, have_size = false;
  for_each_box(data, traf.body, traf.end, [&](const box& b) {
    const uint32_t flags = has(b, 0) ? be32(data + b.body) & 0xffffff : 0;
    if (b.is("tfhd") && has(b, 4)) {
      from_moof = (flags & tfhd_default_base_is_moof) && !(flags & tfhd_base_data_offset);
      track_id = be32(data + b.body + 4);
      size_t at = b.body + 8 + ((flags & tfhd_description_index) ? 4 : 0);
      if ((flags & tfhd_default_duration) && at + 4 <= b.end) {
        table.default_duration = be32(data + at);
        have_duration = true;
      }
      at += (flags & tfhd_default_duration) ? 4 : 0;
      if ((flags & tfhd_default_size) && at + 4 <= b.end) {
        table.default_size = be32(data + at);
        have_size = true;
      }
    } else if (b.is("trun") && has(b, 4) && truns++ == 0) {
      table.trun = b.start;
      table.flags = flags;
      table.count = be32(data + b.body + 4);
      table.entries = b.body + 8 + ((flags & trun_data_offset) ? 4 : 0) + ((flags & trun_first_sample_flags) ? 4 : 0);
      table.entry = 4 * (((flags & trun_sample_duration) ? 1 : 0) + ((flags & trun_sample_size) ? 1 : 0) +
                         ((flags & trun_sample_flags) ? 1 : 0) + ((flags & trun_composition_offset) ? 1 : 0));
      table.ok = (flags & trun_data_offset) && table.entries <= b.end &&
                 uint64_t(table.count) * table.entry <= b.end - table.entries;
    }
    return true;
  });
  if (const fmp4_track* t = init.track(track_id)) {
    if (!have_duration) table.default_duration = t->default_sample_duration;
    if (!have_size) table.default_size = t->default_sample_size;
  }
  table.ok = table.ok && from_moof && truns == 1;
  return table;
}

// The moof of bytes[0, length): the first top-level one.
bool find_moof(const uint8_t* bytes, size_t length, box& moof) {
  bool found = false;
  for_each_box(bytes, 0, length, [&](const box& b) {
    if (!b.is("moof")) return true;
    found = box_at(bytes, length, b.start, moof);
    return false;
  });
  return found;
}

// Leaves the first n samples of the traf at traf_at out of the moof of
// bytes[0, length): their entries go from its trun (the whole traf with all
// of them), its data offset steps over their media, and every data offset
// of the moof counts the bytes it lost. The media stays behind the moof.
// Returns the new length; length when the moof is not one written so (a
// 64-bit size, a traf whose data is not counted from the moof, more than
// one trun).
size_t leave_out_samples(uint8_t* bytes, size_t length, size_t traf_at, uint32_t n, const fmp4_init& init) {
  box moof, traf, trun;
  if (n == 0 || !find_moof(bytes, length, moof) || !box_at(bytes, moof.end, traf_at, traf) || !traf.is("traf"))
    return length;
  // Every traf's data offset changes: each must count from the moof.
  bool editable = true;
  for_each_box(bytes, moof.body, moof.end, [&](const box& b) {
    box whole;
    if (b.is("traf")) editable = box_at(bytes, moof.end, b.start, whole) && sample_table_of(bytes, whole, init).ok;
    return editable;
  });
  const sample_table table = sample_table_of(bytes, traf, init);
  if (!editable || !box_at(bytes, traf.end, table.trun, trun)) return length;
  size_t cut_from = traf.start, cut_to = traf.end;
  if (n < table.count) {
    uint32_t media = 0;
    for (uint32_t i = 0; i < n; ++i) media += table.size(bytes, i);
    put32(bytes + trun.body + 4, table.count - n);
    put32(bytes + trun.body + 8, be32(bytes + trun.body + 8) + media);
    cut_from = table.entries;
    cut_to = table.entries + n * table.entry;
    put32(bytes + trun.start, uint32_t(trun.end - trun.start - (cut_to - cut_from)));
    put32(bytes + traf.start, uint32_t(traf.end - traf.start - (cut_to - cut_from)));
  }
  const size_t cut = cut_to - cut_from;
  put32(bytes + moof.start, uint32_t(moof.end - moof.start - cut));
  std::memmove(bytes + cut_from, bytes + cut_to, length - cut_to);
  length -= cut;
  // The media behind the moof comes that much sooner.
  for_each_box(bytes, moof.body, moof.end - cut, [&](const box& t) {
    if (t.is("traf"))
      for_each_box(bytes, t.body, t.end, [&](const box& b) {
        if (b.is("trun") && has(b, 8) && (be32(bytes + b.body) & trun_data_offset))
          put32(bytes + b.body + 8, be32(bytes + b.body + 8) - uint32_t(cut));
        return true;
      });
    return true;
  });
  return length;
}

}  // namespace

int64_t fmp4_timeline::moved(uint32_t track_id) const {
  auto m = moves_.find(track_id);
  return m == moves_.end() ? 0 : m->second;
}

void fmp4_timeline::anchor(const fmp4_fragment& first, const fmp4_init& init, int64_t at, uint32_t at_scale) {
  origin_ = 0;
  origin_scale_ = 0;
  int64_t earliest = 0;
  for (const fmp4_fragment::traf& t : first.trafs) {
    const fmp4_track* track = init.track(t.track_id);
    if (!track || t.decode_time_at == 0) continue;
    const int64_t time = int64_t(t.decode_time) + moved(t.track_id);
    // The earliest start of any track: time / scale < earliest / origin_scale.
    if (origin_scale_ == 0 || __int128(time) * origin_scale_ < __int128(earliest) * track->timescale) {
      earliest = time;
      origin_scale_ = track->timescale;
    }
  }
  if (origin_scale_ != 0) origin_ = earliest - rescale_time(at, origin_scale_, at_scale);
}

void fmp4_timeline::start(const fmp4_fragment& first, const fmp4_init& init) {
  next_sequence_ = 1;
  steps_.clear();
  last_starts_.clear();
  follow_ends_.clear();
  sound_ends_.clear();
  moves_.clear();
  shown_at_.clear();
  for (const fmp4_track& t : init.tracks) shown_at_[t.id] = t.shown_at;
  end_ = 0;
  end_scale_ = 0;
  anchor(first, init, 0, 1);
}

void fmp4_timeline::carry_on(const fmp4_fragment& first, const fmp4_init& init) {
  if (end_scale_ == 0) {
    start(first, init);
    return;
  }
  moves_.clear();
  sound_ends_.clear();
  for (const fmp4_track& t : init.tracks) {
    auto given = shown_at_.find(t.id);
    if (given != shown_at_.end()) moves_[t.id] = t.shown_at - given->second;
    auto end = follow_ends_.find(t.id);
    if (!t.video && end != follow_ends_.end()) sound_ends_[t.id] = end->second;
  }
  const fmp4_fragment::traf* picture = nullptr;
  const fmp4_track* video = nullptr;
  for (const fmp4_fragment::traf& t : first.trafs) {
    const fmp4_track* track = init.track(t.track_id);
    if (track && track->video && t.decode_time_at != 0 && follow_ends_.count(t.track_id)) {
      picture = &t;
      video = track;
      break;
    }
  }
  if (!picture) {
    anchor(first, init, end_, end_scale_);
    return;
  }
  // In the times the client shows (its decode times and the edit lists of
  // its init segment), in the picture's units: where the rate puts the
  // next picture, or with the last sound sent if that starts later.
  int64_t place = follow_ends_[video->id] + shown_at_[video->id];
  for (const auto& sound : sound_ends_) {
    if (const fmp4_track* track = init.track(sound.first))
      place = std::max(place, rescale_time(last_starts_[sound.first] + shown_at_[sound.first], video->timescale,
                                           track->timescale));
  }
  origin_scale_ = video->timescale;
  origin_ = int64_t(picture->decode_time) + moved(video->id) - (place - shown_at_[video->id]);
}

size_t fmp4_timeline::rewrite(uint8_t* bytes, size_t length, const fmp4_fragment& f, const fmp4_init& init) {
  if (f.sequence_at != 0) put32(bytes + f.sequence_at, next_sequence_++);
  if (origin_scale_ == 0) return length;
  // From the last traf: leaving samples out of one moves the bytes behind it.
  for (auto t = f.trafs.rbegin(); t != f.trafs.rend(); ++t) {
    const fmp4_track* track = init.track(t->track_id);
    if (!track || t->decode_time_at == 0) continue;
    int64_t time =
        int64_t(t->decode_time) + moved(t->track_id) - rescale_time(origin_, track->timescale, origin_scale_);
    fmp4_fragment::traf kept = *t;
    bool trimmed = false;
    auto sound_end = sound_ends_.find(t->track_id);
    if (sound_end != sound_ends_.end()) {
      // The new container's sound: what would start before the last
      // container's sound ends goes.
      const int64_t until = sound_end->second;
      sound_ends_.erase(sound_end);
      box traf;
      const sample_table table =
          box_at(bytes, length, t->at, traf) ? sample_table_of(bytes, traf, init) : sample_table{};
      uint32_t left_out = 0;
      uint64_t skipped = 0;
      while (table.ok && left_out < table.count && time + int64_t(skipped) < until)
        skipped += table.duration(bytes, left_out++);
      if (left_out > 0) {
        // Its time goes in first, while the traf's bytes lie where f found them.
        write_decode_time(bytes, *t, uint64_t(std::max<int64_t>(0, time + int64_t(skipped))));
        const size_t shorter = leave_out_samples(bytes, length, t->at, left_out, init);
        if (shorter != length && left_out == table.count) {
          // The whole traf went: the next one's sound may still be before.
          length = shorter;
          sound_ends_[t->track_id] = until;
          continue;
        }
        if (shorter != length) {
          length = shorter;
          time += int64_t(skipped);
          kept.duration -= skipped;
          kept.samples -= left_out;
          trimmed = true;
        }
      }
    }
    if (time < 0) time = 0;
    if (!trimmed) write_decode_time(bytes, *t, uint64_t(time));
    // The latest end of any track: end / scale > end_ / end_scale_.
    uint64_t& step = steps_[t->track_id];
    if (kept.samples > 1) step = kept.longest_duration;
    int64_t end = time + int64_t(kept.follow_on(std::max(step, kept.longest_duration)));
    last_starts_[t->track_id] = time + int64_t(kept.duration - kept.last_duration);
    follow_ends_[t->track_id] = end;
    if (end_scale_ == 0 || __int128(end) * end_scale_ > __int128(end_) * track->timescale) {
      end_ = end;
      end_scale_ = track->timescale;
    }
  }
  return length;
}
