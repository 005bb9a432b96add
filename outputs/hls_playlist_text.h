// The text of a live HLS media playlist, shared by the served playlist and the
// HTTPS upload, and the rule both follow for segments that do not follow on.
#pragma once
#include "core/buffer.h"

#include <cstdint>
#include <string>
#include <vector>

struct hls_playlist_entry {
  int64_t duration = 0;  // 90 kHz ticks
  std::string uri;
  bool discontinuity = false;  // its times or encoding do not follow on from the entry before
  uint32_t target = 0;  // whole seconds: the target duration the segment was cut under
};

// The entry of a finished segment listed under uri. It is marked as a
// discontinuity when the segment's times or encoding do not follow on from
// the segment before it (its kind is hls_segment_discontinuous): listed after
// "#EXT-X-DISCONTINUITY", and counted in the discontinuity sequence once it
// has left the list. It takes the target duration the segment carries
// (hls_segment_target).
hls_playlist_entry hls_entry_of(const varn::shared_buffer& segment, std::string uri);

// The discontinuity sequence of a list once the entry has left its head.
uint64_t hls_discontinuities_after(uint64_t discontinuity_sequence, const hls_playlist_entry& leaving);

// The target duration a list of entries announces: the largest of their
// targets and of the whole seconds they are listed with, so that it is never
// below a segment it lists; 1 for none.
uint32_t hls_target_of(const std::vector<hls_playlist_entry>& entries);

// "#EXTM3U", the media sequence of the first entry, the discontinuity
// sequence when discontinuities have left the list, the target duration
// (hls_target_of the entries), then each entry as "#EXTINF:<whole seconds>,"
// and its URI, after "#EXT-X-DISCONTINUITY" where it does not follow on.
// Lines end with "\n".
std::string build_hls_playlist(uint64_t first_sequence, const std::vector<hls_playlist_entry>& entries,
                               uint64_t discontinuity_sequence = 0);
