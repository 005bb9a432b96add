// When held audio may keep waiting for the next picture and when it must go out.
#include "servers/net/audio_ride.h"

#include <gtest/gtest.h>

#include <vector>

TEST(audio_ride, audio_waits_for_a_picture_that_is_due_and_goes_once_pictures_stop) {
  struct ride_case {
    const char* what;
    std::vector<int64_t> pictures;  // when pictures went out, microseconds
    int64_t held_since;             // 0: nothing held before now
    int64_t now;
    bool may_wait;
  };
  const ride_case cases[] = {
      {"no picture yet", {}, 0, 5000, false},
      {"between two pictures", {1000, 41000}, 0, 60000, true},
      // The source hands over a picture's audio just before the picture,
      // which itself comes a little late.
      {"next picture due", {1000, 41000}, 0, 81500, true},
      {"next picture one interval late", {1000, 41000}, 0, 121000, false},
      // One short gap among regular ones: the next picture is not due yet.
      {"after an early picture", {1000, 41000, 81000, 91000}, 0, 115000, true},
      {"pictures stopped", {1000, 41000}, 0, 200000, false},
      {"oldest held frame waited one interval", {1000, 41000}, 45000, 85000, false},
      {"oldest held frame still young", {1000, 41000}, 45000, 84000, true},
  };
  for (const ride_case& c : cases) {
    audio_ride ride;
    for (int64_t t : c.pictures) ride.picture_sent(t);
    if (c.held_since) ride.holding(c.held_since);
    ride.holding(c.now);
    EXPECT_EQ(ride.may_wait(c.now), c.may_wait) << c.what;
  }
}
