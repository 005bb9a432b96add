// The sound frames a player decoded, and those the box sent, judged: the
// rate a player decoded at apart from its own steps of whole frames, and
// every few seconds of what the box sent filled.
#include "tests/support/stream_player.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using frames = std::vector<stream_player::sound_frame>;

// Three seconds and more of frames `length` long, each `step` after the one
// before, but where `steps` moves the next one on (or back) by a few seconds.
struct moved {
  int frame;
  double by;
};
frames run_of(double length, double step, const std::vector<moved>& steps = {}, double seconds = 3.2) {
  frames out;
  double at = 0.3;
  for (int i = 0; at < 0.3 + seconds; ++i) {
    for (const moved& m : steps)
      if (m.frame == i) at += m.by;
    out.push_back({at, length});
    at += step;
  }
  return out;
}

constexpr double aac_48k = 1024.0 / 48000;
constexpr double aac_44k = 1024.0 / 44100;

TEST(sound_frames, a_player_decodes_at_the_rate_the_sound_was_made_at_apart_from_its_own_whole_frame_steps) {
  struct row {
    const char* what;
    frames decoded;
    bool at_its_rate;
  };
  const row rows[] = {
      {"each frame follows the one before", run_of(aac_48k, aac_48k), true},
      {"overlaps of a frame, then a jump of nine frames as the player takes the stream's times up again",
       run_of(aac_48k, aac_48k, {{10, -aac_48k}, {30, -aac_48k}, {50, -aac_48k}, {70, 9 * aac_48k}}), true},
      {"a jump of nine frames, the overlaps it takes up before these three seconds",
       run_of(aac_48k, aac_48k, {{70, 9 * aac_48k}}), true},
      {"two frames the player dropped", run_of(aac_48k, aac_48k, {{40, 2 * aac_48k}}), true},
      {"a decoder set up for 48 kHz given sound made at 44.1 kHz", run_of(aac_48k, aac_44k), false},
      {"a decoder set up for 44.1 kHz given sound made at 48 kHz", run_of(aac_44k, aac_48k), false},
      {"a gap of half a frame after each", run_of(aac_48k, 1.5 * aac_48k), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const double share = sound_rate_share(r.decoded);
    EXPECT_EQ(share > 0.95 && share < 1.05, r.at_its_rate) << share;
  }
}

TEST(sound_frames, every_three_seconds_the_box_sent_are_filled_with_its_frames) {
  struct row {
    const char* what;
    frames sent;
    bool filled;
  };
  const row rows[] = {
      {"each frame follows the one before", run_of(aac_48k, aac_48k, {}, 8), true},
      {"nine frames left out", run_of(aac_48k, aac_48k, {{200, 9 * aac_48k}}, 8), false},
      {"nine frames left out before the last six seconds", run_of(aac_48k, aac_48k, {{40, 9 * aac_48k}}, 8), true},
      {"times that go back by nine frames", run_of(aac_48k, aac_48k, {{200, -9 * aac_48k}}, 8), false},
      {"times stamped at 48 kHz for sound made at 44.1 kHz", run_of(aac_44k, aac_48k, {}, 8), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto [least, most] = sound_coverage_range(r.sent, 3, r.sent.back().start - 6);
    EXPECT_EQ(least > 0.95 && most < 1.05, r.filled) << least << " to " << most;
  }
}

}  // namespace
