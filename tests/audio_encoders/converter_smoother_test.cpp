// The rate converter and the timestamp smoother shared by the audio paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/audio/pts_smoother.h"
#include "capture/audio/rate_converter.h"

namespace {

// The bounds sit around in_units × out_rate / in_rate: 1024 × 8000 / 48000 is 170.7, and 1024 ×
// 48000 / 44100 is 1114.6.
TEST(rate_converter, output_counts_follow_the_rate_ratio) {
  struct row {
    int in_rate, out_rate;
    size_t in_units;
    size_t min_out, max_out;
  } rows[] = {
      {48000, 8000, 1024, 170, 172},    // G.711 at 8 kHz from 48 kHz capture
      {44100, 48000, 1024, 1113, 1116},  // about one frame in eleven repeated
      {48000, 48000, 1024, 1023, 1024},  // the first unit is taken before any is emitted
      {8000, 48000, 1024, 6138, 6144},   // six-fold up-conversion
      {0, 0, 1024, 1023, 1024},          // 0 means 48000 both ways
      {0, 8000, 1024, 170, 172},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.in_rate) + " -> " + std::to_string(r.out_rate));
    rate_converter c;
    rate_converter_init(c, r.in_rate, r.out_rate);
    std::vector<int16_t> in(r.in_units);
    // The ramp starts at 1, so a 0 from the converter's initial state stands out, and its steady
    // rise shows a unit that comes out of order.
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(i + 1);
    size_t bound = rate_converter_max_output(c, in.size());
    std::vector<int16_t> out;
    rate_convert(c, in.data(), in.size(), out);
    EXPECT_GE(out.size(), r.min_out);
    EXPECT_LE(out.size(), r.max_out);
    EXPECT_LE(out.size(), bound) << "the staging bound holds every unit produced";
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), 1) << "the first emitted unit is the first input, not the initial 0";
    // Units come out in order, each a copy of an input unit.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i], out[i - 1]);
  }
}

TEST(rate_converter, long_runs_keep_the_exact_ratio_across_calls) {
  rate_converter c;
  rate_converter_init(c, 44100, 48000);
  // Each unit is a stereo frame in one 32-bit word whose halves differ, so swapped or split
  // channels would change the value.
  std::vector<uint32_t> in(1024, 0x00010002u), out;
  // out grows across the calls. One call yields 1114.56 frames on average; dropping the fraction
  // at each call would end about 246 frames short, far outside the tolerance of 2.
  for (int period = 0; period < 441; ++period) rate_convert(c, in.data(), in.size(), out);
  // 441 periods of 1024 frames at 44100 Hz are 10.24 s: 491520 frames at 48000 Hz.
  EXPECT_NEAR(double(out.size()), 491520.0, 2.0);
  for (uint32_t u : out) ASSERT_EQ(u, 0x00010002u) << "stereo frames are kept whole";
}

struct smooth_step {
  uint64_t pts;
  // When true, the timeline advances by one frame duration whatever pts says; in these rows no
  // restart or rate change comes from such a step.
  bool not_first;
  uint64_t expect;
  // A lower output rate makes fewer samples, which lets a timeline that runs ahead fall back
  // towards capture time; a higher one does the opposite.
  int rate_after;  // the converter's current rate after the call
};

// Restarts are judged against earlier input timestamps, not the smoothed one: 90600 after 90500
// goes on although the timeline already stands at 99600.
TEST(pts_smoother, timeline_restarts_and_rate_corrections) {
  struct row {
    const char* name;
    int nominal;
    int samples;
    // A frame lasts samples × 90000 / nominal ticks: 160 at 8000 Hz give 1800. In the 8 kHz row,
    // 102800 against 91800 is 122 ms behind, so the rate rises to 8002; it holds until 103000
    // against 102600 leaves 400 ticks, under 5 ms.
    std::vector<smooth_step> steps;
  } rows[] = {
      {"1024-sample frames at 48 kHz advance by 1920 ticks",
       48000,
       1024,
       {{90000, false, 90000, 48000}, {90000 + 1920, false, 90000 + 1920, 48000}, {90000 + 1920, true, 90000 + 3840, 48000}}},
      {"a forward jump of 30000 ticks restarts at the new timestamp",
       48000,
       1024,
       {{90000, false, 90000, 48000}, {120000, false, 120000, 48000}, {121920, false, 121920, 48000}}},
      {"a jump of 29999 ticks keeps the timeline",
       48000,
       1024,
       {{90000, false, 90000, 48000}, {119999, false, 91920, 48100}}},
      {"any backward jump restarts",
       48000,
       1024,
       {{90000, false, 90000, 48000}, {91920, false, 91920, 48000}, {91919, false, 91919, 48000}}},
      {"a timeline 120 ms ahead slows the converter by 100 Hz",
       48000,
       1024,
       {{90000, false, 90000, 48000},
        {90100, true, 91920, 48000},
        {90200, true, 93840, 48000},
        {90300, true, 95760, 48000},
        {90400, true, 97680, 48000},
        {90500, true, 99600, 48000},
        {90600, false, 101520, 47900}}},
      {"at 8 kHz the step is 2 Hz, and back within 5 ms the nominal rate returns",
       8000,
       160,
       {{90000, false, 90000, 8000},
        {102800, false, 91800, 8002},
        {103000, false, 93600, 8002},
        {103000, true, 95400, 8002},
        {103000, true, 97200, 8002},
        {103000, true, 99000, 8002},
        {103000, true, 100800, 8002},
        {103000, false, 102600, 8000}}},
      {"a rate of 0 gives offsets of 0 instead of dividing by zero",
       0,
       1024,
       {{90000, false, 90000, 48000}, {91000, true, 90000, 48000}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rate_converter c;
    rate_converter_init(c, 48000, r.nominal);
    pts_smoother s;
    for (size_t i = 0; i < r.steps.size(); ++i) {
      const auto& st = r.steps[i];
      EXPECT_EQ(smooth_audio_pts(s, st.pts, r.samples, r.nominal, st.not_first, c), st.expect) << "step " << i;
      EXPECT_EQ(c.output_rate, st.rate_after) << "step " << i;
    }
  }
}

}  // namespace
