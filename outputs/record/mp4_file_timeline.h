// The timeline of one MP4 record file. The fragmented-MP4 output of stream 0
// keeps the stream's own timeline (its init segment puts the first sample at
// one second with an empty edit, and every fragment carries its decode time
// since the stream began), so a file cut from it later would start with a
// long stretch of nothing. Each file instead starts at its first sample: the
// init segment it begins with loses its edit lists, and the decode times of
// its fragments move back by the time its first fragment begins, the same
// span for every track, so the audio keeps its offset to the video.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "outputs/fmp4_fragment.h"

class mp4_file_timeline {
 public:
  // A new file begins with this init segment (ftyp + moov); header receives
  // what the file starts with instead.
  void begin(const uint8_t* init, size_t length, std::vector<uint8_t>& header);
  // Fragments (moof + mdat) of the file, rewritten in place. Anything else
  // is left as it is.
  void fragment(uint8_t* data, size_t length);

 private:
  void move_decode_times(uint8_t* data, const fmp4_fragment& f);

  fmp4_init init_;
  // Per track of init_: subtracted from every decode time of the file, once
  // the track's first fragment has set it.
  struct shift {
    bool set = false;
    int64_t by = 0;
  };
  std::vector<shift> shifts_;
  bool started_ = false;
  int64_t start_ns_ = 0;  // where the file's first fragment begins on the stream's timeline
};
