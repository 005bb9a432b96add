// The text of a live HLS media playlist, shared by the served playlist and the
// HTTPS upload.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct hls_playlist_entry {
  int64_t duration = 0;  // 90 kHz ticks
  std::string uri;
  bool discontinuity = false;  // its times or encoding do not follow on from the entry before
};

// "#EXTM3U", the media sequence of the first entry, the discontinuity
// sequence when discontinuities have left the list, a target duration of at
// least min_target seconds that also bounds every entry rounded up, then each
// entry as "#EXTINF:<whole seconds>," and its URI, after
// "#EXT-X-DISCONTINUITY" where it does not follow on. Lines end with "\n".
std::string build_hls_playlist(uint64_t first_sequence, uint32_t min_target,
                               const std::vector<hls_playlist_entry>& entries, uint64_t discontinuity_sequence = 0);
