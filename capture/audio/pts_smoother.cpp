/*
 * Timestamps are counted from a base by the number of samples produced, which keeps their spacing
 * even whatever the jitter of the capture times. Drift between the two is worked off by changing
 * the converter's output rate, not by moving the timestamps.
 */
#include "capture/audio/pts_smoother.h"

#include "capture/audio/rate_converter.h"
#include "core/log.h"

namespace {
constexpr uint64_t restart_gap = 29999;
constexpr int64_t far_off = 10800;  // 120 ms
constexpr int64_t near_enough = 450;  // 5 ms
}  // namespace

uint64_t smooth_audio_pts(pts_smoother& s, uint64_t pts, int samples, int rate, bool not_first, rate_converter& c) {
  uint64_t offset = 0;
  // The subtraction is unsigned, so a pts that steps backwards wraps to a huge gap and restarts
  // the timeline too.
  if (pts - s.last_pts > restart_gap) {
    s.last_pts = pts;
    s.started = true;
    s.base_pts = pts;
    s.frames = 1;
  } else {
    s.last_pts = pts;
    int hundredths = rate / 100;
    // Equals samples * 90000 / rate per frame: 160 samples at 8000 Hz add 1800 ticks, or 20 ms.
    if (hundredths > 0 && samples > 0) offset = s.frames * uint64_t(samples) * 900 / uint64_t(hundredths);
    if (!s.started) {
      s.started = true;
      s.base_pts = pts;
    }
    s.frames++;
  }
  uint64_t result = s.base_pts + offset;
  if (not_first) return result;

  // A higher output rate yields more frames per period and so moves a lagging timeline forward.
  // Correction starts beyond 120 ms and holds until the difference is within 5 ms, which keeps the
  // rate from flapping.
  int step = c.nominal_rate == 8000 ? 2 : 100;
  int64_t diff = int64_t(result - pts);  // below 0: the timeline lags the capture
  if (diff < -far_off) {
    c.output_rate = c.nominal_rate + step;
  } else if (diff < -near_enough) {
    if (c.output_rate != c.nominal_rate) s.lagging++;
  } else if (diff > far_off) {
    c.output_rate = c.nominal_rate - step;
  } else if (diff > near_enough) {
    if (c.output_rate != c.nominal_rate) s.leading++;
  } else if (c.output_rate != c.nominal_rate) {
    log_debug("## +%d -%d", int(s.lagging), int(s.leading));
    s.lagging = 0;
    s.leading = 0;
    c.output_rate = c.nominal_rate;
  }
  return result;
}
