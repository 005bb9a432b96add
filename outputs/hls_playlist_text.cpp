// Live HLS media playlist text.
#include "outputs/hls_playlist_text.h"

#include "outputs/hls_segment_buffer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {
constexpr int64_t ticks_per_second = 90000;

// What "#EXTINF" gives of a duration.
int64_t listed_seconds(int64_t duration) { return std::max<int64_t>(duration, 0) / ticks_per_second; }
}  // namespace

hls_playlist_entry hls_entry_of(const varn::shared_buffer& segment, std::string uri) {
  return {segment.duration, std::move(uri), segment.kind == hls_segment_discontinuous, hls_segment_target(segment)};
}

uint64_t hls_discontinuities_after(uint64_t discontinuity_sequence, const hls_playlist_entry& leaving) {
  return discontinuity_sequence + (leaving.discontinuity ? 1 : 0);
}

uint32_t hls_target_of(const std::vector<hls_playlist_entry>& entries) {
  int64_t target = 1;
  for (const auto& e : entries) target = std::max({target, int64_t(e.target), listed_seconds(e.duration)});
  return uint32_t(std::min<int64_t>(target, UINT32_MAX));
}

std::string build_hls_playlist(uint64_t first_sequence, const std::vector<hls_playlist_entry>& entries,
                               uint64_t discontinuity_sequence) {
  std::string t = "#EXTM3U\n";
  // The media sequence number belongs to the first listed segment; a player
  // polling the playlist sees each segment under one number.
  t += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first_sequence) + "\n";
  // The number of discontinuities that have left the list: a player counts
  // on from it to tell which segments share a timeline.
  if (discontinuity_sequence > 0)
    t += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_sequence) + "\n";
  // Each segment carries the target it was cut under, and the segments are
  // cut to stay within it: the list announces the largest of those it
  // lists, which stays as it is while the segment time does (a player may
  // take it as the pace at which it reloads the list), and once the segment
  // time changed, moves when the first segment cut under the new one is
  // listed (up) or the last one cut under the old one has left (down).
  t += "#EXT-X-TARGETDURATION:" + std::to_string(hls_target_of(entries)) + "\n";
  for (const auto& e : entries) {
    if (e.discontinuity) t += "#EXT-X-DISCONTINUITY\n";
    t += "#EXTINF:" + std::to_string(listed_seconds(e.duration)) + ",\n";
    t += e.uri + "\n";
  }
  return t;
}
