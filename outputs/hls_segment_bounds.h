// How long a stream's HLS segments may last: the target duration a segment
// is cut under (the playlists that list it announce at least that), and the
// bound the cut rule and the join of a cycle's short tail keep every segment
// under.
#pragma once
#include <cstdint>

struct hls_segment_bounds {
  // 90 kHz: a segment ends at the first parameter-set block this long after
  // its start (hls_splitter_time).
  int64_t splitter_ticks = 0;
  // 90 kHz between two key pictures of the stream; 0 when its rate is not
  // known.
  int64_t key_interval = 0;
  // EXT-X-TARGETDURATION, in whole seconds.
  uint32_t target = 0;
  // 90 kHz: every segment lasts less than this, so that its duration rounded
  // to the nearest second is at most the target.
  int64_t longest = 0;
};

// The segments the cut rule makes from key pictures key_interval apart last
// the splitter time rounded up to whole key intervals (a key interval when
// it is longer): the target is the larger of that, rounded up, and the
// splitter time and a second.
hls_segment_bounds hls_bounds_of(uint32_t splitter_seconds, uint32_t gop_frames, uint32_t frame_rate);

// hls_splitter_time as a setter last stored it, read under the
// configuration's lock: it applies from the next cut on.
uint32_t hls_splitter_seconds();
