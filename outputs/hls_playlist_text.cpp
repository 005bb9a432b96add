// Live HLS media playlist text.
#include "outputs/hls_playlist_text.h"

#include "outputs/hls_segment_buffer.h"

#include <algorithm>
#include <utility>

namespace {
constexpr int64_t ticks_per_second = 90000;
}

hls_playlist_entry hls_entry_of(const varn::shared_buffer& segment, std::string uri) {
  return {segment.duration, std::move(uri), segment.kind == hls_segment_discontinuous};
}

uint64_t hls_discontinuities_after(uint64_t discontinuity_sequence, const hls_playlist_entry& leaving) {
  return discontinuity_sequence + (leaving.discontinuity ? 1 : 0);
}

std::string build_hls_playlist(uint64_t first_sequence, uint32_t target,
                               const std::vector<hls_playlist_entry>& entries, uint64_t discontinuity_sequence) {
  std::string t = "#EXTM3U\n";
  // The media sequence number belongs to the first listed segment; a player
  // polling the playlist sees each segment under one number.
  t += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first_sequence) + "\n";
  // The number of discontinuities that have left the list: a player counts
  // on from it to tell which segments share a timeline.
  if (discontinuity_sequence > 0)
    t += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_sequence) + "\n";
  // A live playlist keeps its target duration: a player may take it as the
  // pace at which it reloads the list and how far from its end it starts.
  // The segments are cut to stay within it.
  t += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  for (const auto& e : entries) {
    if (e.discontinuity) t += "#EXT-X-DISCONTINUITY\n";
    t += "#EXTINF:" + std::to_string(std::max<int64_t>(e.duration, 0) / ticks_per_second) + ",\n";
    t += e.uri + "\n";
  }
  return t;
}
