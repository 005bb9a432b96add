// Noise suppression, gain control and digital volume on captured periods.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "capture/audio/speech_preprocess.h"
#include "core/config/config.h"
#include "tests/audio_encoders/tone.h"

namespace {

// 3 s of one channel through a preprocessor in 1024-sample periods; the
// level of the last second relative to the input's.
double level_ratio(speech_preprocessor& p, const group_config& g, const std::vector<int16_t>& input) {
  // Both channels start as the same copy; period() works on the copies, so the input stays as the
  // reference.
  std::vector<int16_t> left(input), right(input);
  for (size_t at = 0; at + 1024 <= left.size(); at += 1024) p.period(g, 48000, &left[at], &right[at], 1024);
  auto level = [](const std::vector<int16_t>& v) {
    double sum = 0;
    // Leaves the first two seconds for the processing to settle. The input must hold at least
    // 48000 samples, or this subtraction wraps around.
    size_t from = v.size() - 48000;
    for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / 48000);
  };
  return level(left) / level(input);
}

std::vector<int16_t> quiet_tone() {
  std::vector<int16_t> v(1024 * 141);
  // A peak of 1000 leaves ample room below 32767, so added gain is not hidden by clipping.
  for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(std::lround(1000 * std::sin(2 * M_PI * 440 * double(i) / 48000)));
  return v;
}

std::vector<int16_t> noise() {
  // The fixed seed gives the same noise on every run.
  std::mt19937 gen(7);
  std::normal_distribution<double> d(0, 800);
  std::vector<int16_t> v(1024 * 141);
  for (auto& s : v) s = int16_t(std::lround(d(gen)));
  return v;
}

TEST(speech_preprocess, switches_change_the_level_as_set) {
  // 6 dB is a factor of 10^(6/20) = 1.995, inside 1.7 to 2.1. The maximum of 1000 for gain control
  // is in effect no upper limit.
  struct row {
    const char* name;
    int denoise, denoise_db, agc, agc_level, digital_vol;
    bool use_noise;
    double min_ratio, max_ratio;
  } rows[] = {
      {"6 dB of digital volume doubles a quiet tone", 0, 0, 0, 0, 6, false, 1.7, 2.1},
      {"gain control lifts a quiet tone towards its target", 0, 0, 1, 80, 0, false, 2.0, 1000},
      {"25 dB of noise suppression takes most of steady noise away", 1, 25, 0, 0, 0, true, 0.0, 0.3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    group_config g;
    g.denoise_enable = r.denoise;
    g.denoise_db = r.denoise_db;
    g.agc_enable = r.agc;
    g.agc_level = r.agc_level;
    g.digital_vol = r.digital_vol;
    ASSERT_TRUE(preprocess_wanted(g));
    // A new preprocessor for each row keeps gain or noise estimates from carrying over.
    speech_preprocessor p;
    double ratio = level_ratio(p, g, r.use_noise ? noise() : quiet_tone());
    EXPECT_GE(ratio, r.min_ratio);
    EXPECT_LE(ratio, r.max_ratio);
    EXPECT_TRUE(p.built(0));
    // The ratio measures the left channel only, so this is the one check on the right.
    EXPECT_TRUE(p.built(1));
  }
  EXPECT_FALSE(preprocess_wanted(group_config{})) << "all off: the pump leaves samples alone";
}

}  // namespace
