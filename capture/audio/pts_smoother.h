// Regular timestamps for encoded audio frames, kept near the capture
// timestamps by nudging the rate converter's output rate.
#pragma once
#include <cstdint>

struct rate_converter;

struct pts_smoother {
  bool started = false;
  uint64_t last_pts = 0;
  uint64_t base_pts = 0;
  uint64_t frames = 0;
  uint32_t lagging = 0;
  uint32_t leading = 0;
};

// The timestamp (90 kHz) of the next frame of `samples` samples at `rate` Hz
// produced from a period captured at `pts`. Only the first frame of a period
// (not_first false) may correct the converter.
uint64_t smooth_audio_pts(pts_smoother& s, uint64_t pts, int samples, int rate, bool not_first, rate_converter& c);
