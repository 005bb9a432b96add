// Reading and rewriting the fields of fragmented MP4 that its readers need.
#include "outputs/fmp4_fragment.h"

#include "core/big_endian.h"
#include "outputs/fmp4_boxes.h"
#include "outputs/fmp4_moof_cut.h"
#include <algorithm>
#include <cstring>

using namespace fmp4_boxes;

namespace {

// Version 1 of mvhd, tkhd and mdhd has 64-bit creation and modification
// times in front of the field that follows them.
size_t after_times(const uint8_t* data, const box& b) { return has(b, 0) && data[b.body] == 1 ? 16 : 8; }

// The first edit that shows media: the empty edits in front of it, in the
// movie's units, delay its media time.
struct shown_edit {
  // Stays false when the list is missing, too short, or holds nothing but empty edits; the track
  // then gets no shift from it.
  bool found = false;
  // In the movie's timescale, while media_time is in the track's own, so the two can't be combined
  // before one is rescaled.
  int64_t delay = 0;
  int64_t media_time = 0;
};

// Adds up the empty edits until the first one with media, then stores both and stops; later edits
// are ignored.
void read_elst(const uint8_t* data, const box& elst, shown_edit& edit) {
  if (!has(elst, 4)) return;
  const bool wide = data[elst.body] == 1;
  const size_t entry = wide ? 20 : 12;
  uint32_t count = be32(data + elst.body + 4);
  size_t p = elst.body + 8;
  int64_t delay = 0;
  // The count comes from the data, so the walk also ends at the first entry that would run past
  // the box.
  for (uint32_t i = 0; i < count && p + entry <= elst.end; ++i, p += entry) {
    int64_t duration = wide ? int64_t(be64(data + p)) : int64_t(be32(data + p));
    // The narrow form goes through int32_t so that 0xffffffff becomes -1 and is recognised as an
    // empty edit, as in the wide form.
    int64_t media_time = wide ? int64_t(be64(data + p + 8)) : int64_t(int32_t(be32(data + p + 4)));
    if (media_time == -1) {
      delay += duration;
      continue;
    }
    edit = {true, delay, media_time};
    return;
  }
}

// Fills t and edit from whichever boxes are present and leaves the rest at their defaults; the
// caller decides whether the track is usable.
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
      // The id follows 4 bytes of version and flags and the two times: body + 12 in version 0,
      // body + 20 in version 1.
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

// Null for an unknown id, which callers must check. The pointer goes into tracks, so it holds only
// while that vector is unchanged.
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
        // Tracks without an id or a timescale are left out. Both vectors grow together here,
        // because the loop at the end pairs them by index.
        if (t.id != 0 && t.timescale != 0) {
          init.tracks.push_back(t);
          edits.push_back(edit);
        }
      } else if (b.is("mvex")) {
        for_each_box(data, b.body, b.end, [&](const box& x) {
          // track_ID, description index, duration, size, flags
          if (x.is("trex") && has(x, 20)) {
            // Defaults reach only the tracks already read, so this relies on the trak boxes
            // standing before mvex.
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
    // The first moov ends the walk.
    return false;
  });
  // Done after the walk, so that mvhd may stand anywhere in the moov. The result is what to add to
  // a decode time to get the time shown: a delay of 500 at movie scale 1000 is 45000 at 90000, and
  // a media time of 3000 leaves 42000.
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
void add_trun_durations(const uint8_t* data, const box& trun, const trun_layout& layout, uint32_t default_duration,
                        fmp4_fragment::traf& out) {
  const uint32_t count = layout.count;
  if (count == 0) return;
  out.samples += count;
  if (!(layout.flags & trun_sample_duration)) {
    // Widened before multiplying so that a large count can't overflow 32 bits. Three samples of
    // 1024 add 3072.
    out.duration += uint64_t(count) * default_duration;
    out.last_duration = default_duration;
    out.longest_duration = std::max<uint64_t>(out.longest_duration, default_duration);
    return;
  }
  // The count may claim more entries than the box holds; durations are summed up to the last one
  // that fits.
  for (uint32_t i = 0; i < count && layout.at(i, trun_sample_duration) + 4 <= trun.end; ++i) {
    uint32_t d = be32(data + layout.at(i, trun_sample_duration));
    out.duration += d;
    out.last_duration = d;
    out.longest_duration = std::max<uint64_t>(out.longest_duration, d);
  }
}

// Relies on box order: a trun is read with the defaults and track id of the tfhd before it. A
// default in the tfhd wins over the one from the init segment, and 0 stands in when neither
// exists.
void read_traf(const uint8_t* data, const box& traf, const fmp4_init& init, fmp4_fragment::traf& out) {
  tfhd_fields tfhd;
  bool first_trun = true;
  for_each_box(data, traf.body, traf.end, [&](const box& b) {
    if (b.is("tfhd") && has(b, 4)) {
      tfhd = read_tfhd(data, b);
      out.track_id = tfhd.track_id;
    } else if (b.is("tfdt") && has(b, 4)) {
      out.decode_time_64 = data[b.body] == 1;
      // A 64-bit time that doesn't fit is skipped before its offset is stored, since a nonzero
      // decode_time_at tells the other methods that there is a time to read and rewrite.
      if (out.decode_time_64 && !has(b, 8)) return true;
      out.decode_time_at = b.body + 4;
      out.decode_time = out.decode_time_64 ? be64(data + b.body + 4) : be32(data + b.body + 4);
    } else if (b.is("trun") && has(b, 4)) {
      const trun_layout layout = read_trun(data, b);
      const fmp4_track* t = init.track(out.track_id);
      const uint32_t default_duration = tfhd.has_duration ? tfhd.default_duration : t ? t->default_sample_duration : 0;
      add_trun_durations(data, b, layout, default_duration, out);
      if (first_trun) {
        first_trun = false;
        // For the first sample, the trun's first-sample flags win, then its own entry's flags,
        // then the tfhd default, then the track's. A field cut off by the box's end leaves the
        // default in force.
        uint32_t sample_flags = tfhd.has_flags ? tfhd.default_flags : t ? t->default_sample_flags : 0;
        if (layout.first_sample_flags) {
          if (layout.first_sample_flags + 4 <= b.end) sample_flags = be32(data + layout.first_sample_flags);
        } else if (layout.flags & trun_sample_flags) {
          const size_t at = layout.at(0, trun_sample_flags);
          if (at + 4 <= b.end && layout.count > 0) sample_flags = be32(data + at);
        }
        out.first_sample_sync = (sample_flags & non_sync_sample) == 0;
      }
    }
    return true;
  });
}

fmp4_fragment read_moof(const uint8_t* data, const box& moof, const fmp4_init& init) {
  fmp4_fragment f;
  // Finding the moof is enough for ok, even if it has no traf.
  f.ok = true;
  for_each_box(data, moof.body, moof.end, [&](const box& b) {
    if (b.is("mfhd") && has(b, 4)) {
      f.sequence_at = b.body + 4;
    } else if (b.is("traf")) {
      fmp4_fragment::traf t;
      // Offsets here count from the start of data, not of the moof; rewrite() uses this one to
      // find the same traf again after an edit.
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

// Unlike read_fmp4_fragment(), goes on past the first moof and gives one entry for each, with
// offsets into the whole of data.
std::vector<fmp4_fragment> read_fmp4_fragments(const uint8_t* data, size_t len, const fmp4_init& init) {
  std::vector<fmp4_fragment> fragments;
  for_each_box(data, 0, len, [&](const box& top) {
    if (top.is("moof")) fragments.push_back(read_moof(data, top, init));
    return true;
  });
  return fragments;
}

// Overwrites the time in place at the width the box already has, so no byte behind it moves. A
// traf without a time is left alone.
void write_decode_time(uint8_t* bytes, const fmp4_fragment::traf& t, uint64_t time) {
  if (t.decode_time_at == 0) return;
  if (t.decode_time_64) {
    put64(bytes + t.decode_time_at, time);
  } else {
    put32(bytes + t.decode_time_at, uint32_t(time));
  }
}

// Whether a client can begin at this fragment. What could not be parsed counts as a start, and so
// does any fragment of a movie without video; otherwise every video traf must begin with a sync
// sample.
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
  // False when the movie has video but this fragment carries none.
  return video_seen;
}

// The shift carry_on() gave this track; 0 after start(), or for a track it did not know.
int64_t fmp4_timeline::moved(uint32_t track_id) const {
  auto m = moves_.find(track_id);
  return m == moves_.end() ? 0 : m->second;
}

// Sets origin_, which rewrite() subtracts, so that the earliest track lands on at. With an
// earliest time of 90000 at scale 90000 and at = 2 seconds, origin_ is 90000 - 180000 = -90000,
// and the track is written at 180000. If no traf has a usable time, origin_scale_ stays 0 and
// rewrite() leaves times alone.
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
      // Times of different scales are compared by cross-multiplying in 128 bits, which neither
      // rounds nor overflows: 1024 at 48000 is earlier than 3000 at 90000, as 92160000 <
      // 144000000.
      earliest = time;
      origin_scale_ = track->timescale;
    }
  }
  if (origin_scale_ != 0) origin_ = earliest - rescale_time(at, origin_scale_, at_scale);
}

// Begins a client's timeline from nothing: sequence numbers from 1 and the earliest track at 0.
// The shown_at values kept here are those of the init segment this timeline starts with, and
// carry_on() measures later containers against them.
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

// Joins a new container to the timeline already sent. Sequence numbers, steps and ends are kept;
// the shifts, sound limits and origin are worked out anew, the shifts first because anchor() and
// the origin below use them.
void fmp4_timeline::carry_on(const fmp4_fragment& first, const fmp4_init& init) {
  // No timed fragment has been written yet, so there is no end to continue from.
  if (end_scale_ == 0) {
    start(first, init);
    return;
  }
  moves_.clear();
  sound_ends_.clear();
  for (const fmp4_track& t : init.tracks) {
    auto given = shown_at_.find(t.id);
    // The client keeps showing with the first edit lists, so any difference goes into the decode
    // times: a shown_at of 1024 against 0 before adds 1024.
    if (given != shown_at_.end()) moves_[t.id] = t.shown_at - given->second;
    // Marks where the old sound ends; rewrite() drops new samples that start before it.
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
  // Without a picture to line up with, the earliest track goes where the latest track ended.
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
  // Solved so that the picture is rewritten to place less its shown_at. If the old video ends at
  // 90000 and the last sound starts at 49152 of 48000, which is 92160 in 90000ths, then with no
  // shifts a picture at 0 gets origin -92160 and is written at 92160.
  origin_ = int64_t(picture->decode_time) + moved(video->id) - (place - shown_at_[video->id]);
}

// Edits the client's copy in place and returns its length. f must describe these very bytes, since
// its offsets are used directly. start() or carry_on() must have set the origin, or just the
// sequence number changes.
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
      // The limit is copied first because erasing ends the iterator. It applies to the track's
      // first fragment and is put back below if that wasn't enough.
      sound_ends_.erase(sound_end);
      const fmp4_sample_table table = read_sample_table(bytes, length, t->at, init);
      // Counts samples by where they start: with time 1000, until 3000 and samples of 1024, those
      // at 1000 and 2024 go, and the sound resumes at 3048.
      uint32_t left_out = 0;
      uint64_t skipped = 0;
      while (table.ok && left_out < table.count && time + int64_t(skipped) < until)
        skipped += table.duration(bytes, left_out++);
      // Its time goes in first, while the traf's bytes lie where f found
      // them: where the sound it keeps starts, or would start.
      if (left_out > 0) write_decode_time(bytes, *t, uint64_t(std::max<int64_t>(0, time + int64_t(skipped))));
      if (left_out > 0 && leave_out_samples(bytes, length, t->at, left_out, init)) {
        // Every sample went: the next fragment's sound may still be before.
        if (left_out == table.count) {
          // Skipping the rest leaves the track's ends as they were, since the client gets no sound
          // from this traf.
          sound_ends_[t->track_id] = until;
          continue;
        }
        time += int64_t(skipped);
        // The traf as the client gets it: the samples it has left.
        for (const fmp4_fragment::traf& edited : read_fmp4_fragment(bytes, length, init).trafs)
          if (edited.at == t->at) kept = edited;
        trimmed = true;
      }
    }
    // The field is unsigned, so a track that begins before the origin is held at 0 instead of
    // wrapping to a huge time.
    if (time < 0) time = 0;
    // A trimmed traf already has its time. If the cut failed, this puts the untrimmed time back
    // over the one written before the attempt.
    if (!trimmed) write_decode_time(bytes, *t, uint64_t(time));
    // The latest end of any track: end / scale > end_ / end_scale_.
    uint64_t& step = steps_[t->track_id];
    // A fragment of one sample doesn't update the step, so its end is judged with the longest
    // duration of the last fragment that had several, or its own if longer.
    if (kept.samples > 1) step = kept.longest_duration;
    int64_t end = time + int64_t(kept.follow_on(std::max(step, kept.longest_duration)));
    // Where the last sample starts: two samples of 1024 from 3048 give 3048 + 2048 - 1024 = 4072.
    // carry_on() keeps the next picture from being shown before this for sound.
    last_starts_[t->track_id] = time + int64_t(kept.duration - kept.last_duration);
    follow_ends_[t->track_id] = end;
    if (end_scale_ == 0 || __int128(end) * end_scale_ > __int128(end_) * track->timescale) {
      end_ = end;
      end_scale_ = track->timescale;
    }
  }
  return length;
}
