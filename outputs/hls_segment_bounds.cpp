// The target duration of a stream's HLS playlists and the longest segment.
#include "outputs/hls_segment_bounds.h"

#include "core/config/config.h"

#include <algorithm>

namespace {
constexpr int64_t ticks_per_second = 90000;
}  // namespace

hls_segment_bounds hls_bounds_of(uint32_t splitter_seconds, uint32_t gop_frames, uint32_t frame_rate) {
  hls_segment_bounds b;
  const int64_t splitter = std::max<int64_t>(splitter_seconds, 1);
  b.splitter_ticks = splitter * ticks_per_second;
  b.key_interval = gop_frames > 0 && frame_rate > 0 ? int64_t(gop_frames) * ticks_per_second / frame_rate : 0;
  int64_t usual = b.splitter_ticks;
  if (b.key_interval > 0) usual = (b.splitter_ticks + b.key_interval - 1) / b.key_interval * b.key_interval;
  const int64_t usual_seconds = (usual + ticks_per_second - 1) / ticks_per_second;
  b.target = uint32_t(std::max(splitter + 1, usual_seconds));
  // Half a second past the target rounds up to the next second.
  b.longest = int64_t(b.target) * ticks_per_second + ticks_per_second / 2;
  return b;
}

uint32_t hls_splitter_seconds() { return config_number(box_cfg().hls_splitter_time); }
