// Live HLS media playlist text.
#include "outputs/hls_playlist_text.h"

#include <algorithm>

namespace {
constexpr int64_t ticks_per_second = 90000;
}

std::string build_hls_playlist(uint64_t first_sequence, uint32_t min_target,
                               const std::vector<hls_playlist_entry>& entries) {
  std::string t = "#EXTM3U\n";
  // The media sequence number belongs to the first listed segment; a player
  // polling the playlist sees each segment under one number.
  t += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first_sequence) + "\n";
  // The target duration bounds every listed segment, also one that ran long.
  int64_t target = min_target;
  for (const auto& e : entries)
    target = std::max(target, (std::max<int64_t>(e.duration, 0) + ticks_per_second - 1) / ticks_per_second);
  t += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  for (const auto& e : entries) {
    t += "#EXTINF:" + std::to_string(std::max<int64_t>(e.duration, 0) / ticks_per_second) + ",\n";
    t += e.uri + "\n";
  }
  return t;
}
