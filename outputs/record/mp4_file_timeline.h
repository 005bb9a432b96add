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

class mp4_file_timeline {
 public:
  // A new file begins with this init segment (ftyp + moov); header receives
  // what the file starts with instead.
  void begin(const uint8_t* init, size_t length, std::vector<uint8_t>& header);
  // Fragments (moof + mdat) of the file, rewritten in place. Anything else
  // is left as it is.
  void fragment(uint8_t* data, size_t length);

 private:
  struct track {
    uint32_t id = 0;
    uint32_t timescale = 0;
    // Where the track's media time 0 was shown (its edit list), in its units.
    int64_t shown_at = 0;
    bool shifted = false;
    int64_t shift = 0;  // subtracted from every decode time of the file
  };
  track* find(uint32_t id);
  // The tfdt boxes of the moof whose body is [body, end).
  void move_decode_times(uint8_t* d, size_t body, size_t end);

  std::vector<track> tracks_;
  bool started_ = false;
  int64_t start_ns_ = 0;  // where the file's first fragment begins on the stream's timeline
};
