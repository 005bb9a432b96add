// The target duration of a stream's HLS playlists and the longest segment.
#include "outputs/hls_segment_bounds.h"

#include <gtest/gtest.h>

namespace {

// Segments are cut at the first key picture a splitter time after the last
// cut; the target is the smallest whole second, a second above the splitter
// time at least, that the longest of them rounds to.
TEST(hls_segment_bounds, the_target_covers_the_segments_the_key_pictures_allow) {
  struct row {
    uint32_t splitter, gop, rate;
    uint32_t target;
  };
  const row rows[] = {
      {2, 30, 30, 3},   // a key picture a second: segments of 2 s
      {1, 15, 30, 2},   // every second key picture ends a segment of 1 s
      {5, 30, 30, 6},   // the settings a box starts with
      {1, 60, 30, 2},   // each key picture ends a segment of 2 s
      {4, 72, 30, 5},   // two key intervals of 2.4 s: 4.8 s
      {5, 72, 30, 8},   // three of them: 7.2 s
      {1, 300, 30, 10}, // one of 10 s
      {3, 45, 25, 4},   // two of 1.8 s: 3.6 s
      {2, 0, 30, 3},    // key interval unknown
      {2, 30, 0, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.splitter << " s, " << r.gop << " frames at " << r.rate);
    const hls_segment_bounds b = hls_bounds_of(r.splitter, r.gop, r.rate);
    EXPECT_EQ(b.target, r.target);
    EXPECT_EQ(b.splitter_ticks, int64_t(r.splitter) * 90000);
    // Half a second more rounds up past the target.
    EXPECT_EQ(b.longest, int64_t(r.target) * 90000 + 45000);
  }
}

}  // namespace
