// mp4_file_timeline: restarts the timeline of the stream's MP4 boxes per record file.
#include "outputs/record/mp4_file_timeline.h"

#include <cstring>

// Parses the copy in header, not init, so the offsets in init_ index the bytes patched below;
// shifts_ gets one unset entry per track, in the same order.
void mp4_file_timeline::begin(const uint8_t* init, size_t length, std::vector<uint8_t>& header) {
  header.assign(init, init + length);
  init_ = read_fmp4_init(header.data(), header.size());
  shifts_.assign(init_.tracks.size(), shift{});
  started_ = false;
  // Retyping an edit box as "free" keeps its size, so no other box or offset moves.
  start_ns_ = 0;
  // The file shows its media from its start.
  for (size_t at : init_.edit_boxes) std::memcpy(header.data() + at + 4, "free", 4);
}

void mp4_file_timeline::fragment(uint8_t* data, size_t length) {
  for (const fmp4_fragment& f : read_fmp4_fragments(data, length, init_)) move_decode_times(data, f);
}

void mp4_file_timeline::move_decode_times(uint8_t* data, const fmp4_fragment& f) {
  struct decode_time {
    const fmp4_fragment::traf* traf;
    const fmp4_track* track;
    shift* moved_by;
  };
  std::vector<decode_time> times;
  for (const fmp4_fragment::traf& t : f.trafs) {
    const fmp4_track* track = init_.track(t.track_id);
    // Skipped tracks keep their decode time and don't count towards the file's start.
    if (!track || t.decode_time_at == 0) continue;
    times.push_back({&t, track, &shifts_[size_t(track - init_.tracks.data())]});
  }
  if (!started_ && !times.empty()) {
    // The file begins where the earliest of its first fragment's tracks is shown.
    started_ = true;
    bool first = true;
    for (const auto& dt : times) {
      int64_t ns = rescale_time(int64_t(dt.traf->decode_time) + dt.track->shown_at, 1000000000, dt.track->timescale);
      if (first || ns < start_ns_) start_ns_ = ns;
      first = false;
    }
  }
  for (auto& dt : times) {
    if (!dt.moved_by->set) {
      // With a start of 11 s, audio at timescale 48000 and shown_at 48000 gets by = 528000 - 48000
      // = 480000, so decode time 480480 becomes 480, 10 ms in.
      dt.moved_by->by = rescale_time(start_ns_, dt.track->timescale, 1000000000) - dt.track->shown_at;
      dt.moved_by->set = true;
    }
    int64_t moved = int64_t(dt.traf->decode_time) - dt.moved_by->by;
    // A negative result would wrap to a huge unsigned time.
    write_decode_time(data, *dt.traf, uint64_t(moved < 0 ? 0 : moved));
  }
}
