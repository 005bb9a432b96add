// Picture times a viewer reads across the joint of two FLV containers.
#include "servers/web/flv_splice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A video tag (AVC picture) stamped at ms; a tiny payload.
std::vector<uint8_t> video_tag(int64_t ms) {
  std::vector<uint8_t> t = {9, 0, 0, 5, uint8_t(ms >> 16), uint8_t(ms >> 8), uint8_t(ms), uint8_t(ms >> 24),
                            0, 0, 0, 0x27, 1, 0, 0, 0, 0, 0, 0, 16};
  return t;
}

int64_t time_of(const uint8_t* tag) {
  return int64_t((uint32_t(tag[7]) << 24) | (uint32_t(tag[4]) << 16) | (uint32_t(tag[5]) << 8) | tag[6]);
}

// Sends one container's pictures: n of them from the muxer's first time of
// one second, at the frame rate, stamped in whole ms as the muxer stamps
// them. Returns the times the viewer reads.
std::vector<int64_t> send_container(flv_splice& splice, int n, double frame_ms, double phase_ms) {
  std::vector<int64_t> read;
  for (int k = 0; k < n; ++k) {
    std::vector<uint8_t> tag = video_tag(std::llround(1000 + phase_ms + k * frame_ms));
    const uint8_t* data = tag.data();
    std::vector<uint8_t> moved;
    EXPECT_TRUE(splice.take_tags(data, tag.size(), moved));
    read.push_back(time_of(data));
  }
  return read;
}

// A viewer that stays through a new container reads the pictures at the
// rate they were taken: each one within a ms of where that rate puts it, so
// a player that infers the rate from the times finds the true one. Placing
// the first picture of the new container one whole-ms step after the last
// put it up to a ms late, and the next container's pictures with it.
TEST(flv_splice, pictures_stay_on_their_rate_across_containers) {
  struct joint {
    double frame_ms;  // the picture rate
    double phase_ms;  // where the first container's pictures fall within a ms
    int pictures;     // the first container's count: where in the 33/33/34 pattern it ends
  };
  const joint joints[] = {
      {1000.0 / 30, 0.0, 30},  {1000.0 / 30, 0.0, 31},  {1000.0 / 30, 0.0, 32}, {1000.0 / 30, 0.4, 31},
      {1000.0 / 30, 0.4, 32},  {1000.0 / 30, 0.8, 45},  {1001.0 / 30, 0.3, 61}, {1000.0 / 60, 0.6, 40},
      {1000.0 / 25, 0.0, 20},  {1000.0 / 50, 0.2, 21},
  };
  for (const joint& j : joints) {
    SCOPED_TRACE("frame " + std::to_string(j.frame_ms) + " ms, phase " + std::to_string(j.phase_ms) + ", " +
                 std::to_string(j.pictures) + " pictures");
    flv_splice splice;
    ASSERT_EQ(splice.take_header(false, follow_on::starts_over), flv_splice::header_verdict::carry_on);
    std::vector<int64_t> read = send_container(splice, j.pictures, j.frame_ms, j.phase_ms);
    // Three containers in a row: an error at one joint carries into the next.
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(splice.take_header(true, follow_on::same), flv_splice::header_verdict::carry_on);
      std::vector<int64_t> more = send_container(splice, j.pictures, j.frame_ms, 0.0);
      read.insert(read.end(), more.begin(), more.end());
    }
    for (size_t k = 0; k < read.size(); ++k) {
      const double on_rate = 1000 + j.phase_ms + double(k) * j.frame_ms;
      ASSERT_LE(std::fabs(double(read[k]) - on_rate), 1.2) << "picture " << k << " at " << read[k];
    }
  }
}

}  // namespace
