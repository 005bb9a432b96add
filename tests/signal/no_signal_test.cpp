// The no-signal pair and the raw picture feed on the emulated driver.
#include "capture/no_signal.h"
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/iav.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

TEST(no_signal_state, the_capture_loop_sees_a_change_once_and_only_a_real_one) {
  no_signal_reset(1);
  EXPECT_TRUE(is_no_signal());
  EXPECT_EQ(no_signal_changed(), 0);
  clear_no_signal();
  // set_no_signal and clear_no_signal only record a request; is_no_signal keeps its old answer
  // until no_signal_changed takes the request over and returns 1 for it.
  EXPECT_TRUE(is_no_signal()) << "latched only by the capture loop";
  EXPECT_EQ(no_signal_changed(), 1);
  EXPECT_FALSE(is_no_signal());
  EXPECT_EQ(no_signal_changed(), 0);
  // There and back between two capture steps: nothing to switch.
  set_no_signal();
  // The request is back at the latched value 0 before anyone looks, so the next no_signal_changed
  // compares 0 with 0 and reports nothing.
  clear_no_signal();
  EXPECT_EQ(no_signal_changed(), 0);
  EXPECT_FALSE(is_no_signal());
  // The state outlives this test, so it is put back to live for whatever runs next in the process.
  no_signal_reset(0);
}

class feed_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::install_board_services();
    emu::driver::instance().reset();
    platform::video_platform_start();
  }
  void TearDown() override {
    // The feed is stopped before the driver is reset, so that it is not still sending pictures to
    // a driver being cleared under it.
    stop_no_signal_feed();
    emu::driver::instance().reset();
    host_fixture::TearDown();
  }
  // The Lua file says raw = 1 either way; only the --enc-raw-yuv argument differs between the
  // refused and the accepted set-up.
  void pipeline(bool raw) {
    std::ofstream(root_ + "/config0.lua") << "vin = { width = 1920, height = 1080, fps = 30, raw = 1 }\n";
    ASSERT_EQ(platform::run_command(std::string("/usr/local/bin/test_encode --enc-raw-yuv ") + (raw ? "1" : "0") +
                                    " --resource-cfg ./config0.lua"),
              0);
  }
};

TEST_F(feed_test, pictures_rotate_every_60_frames_from_user_memory_until_stopped) {
  // A pipeline not set up for raw input is refused before any thread starts.
  pipeline(false);
  start_no_signal_feed(1920, 1080);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(emu::driver::instance().counters().raw_frames, 0u);

  pipeline(true);
  start_no_signal_feed(1920, 1080);
  std::vector<uint64_t> offsets;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // An offset is noted only when it differs from the last one. At 30 fps 60 frames take 2 s, so
  // the fourth offset is due after about 6 s, well inside the 15 s limit.
  while (offsets.size() < 4 && std::chrono::steady_clock::now() < until) {
    emu::driver::raw_picture p;
    if (emu::driver::instance().raw_source(p) && (offsets.empty() || offsets.back() != p.offset)) {
      offsets.push_back(p.offset);
      EXPECT_EQ(p.pitch, 1920);
      EXPECT_EQ(p.height, 1080);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(offsets.size(), 4u);
  uint64_t slot = offsets[1];
  // An NV16 picture takes two bytes per pixel, here 4147200 bytes; a slot may be larger but not
  // smaller, or pictures would overlap.
  EXPECT_GE(slot, 2u * 1920 * 1080);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, slot, 2 * slot, 0}));
  // Three changes of picture at 60 frames each make at least 180.
  EXPECT_GE(emu::driver::instance().counters().raw_frames, 180u);

  // Slot 0 holds the first converted picture, row for row.
  std::ifstream in(root_ + "/1080p_1.nv16", std::ios::binary);
  std::vector<char> row(1920);
  ASSERT_TRUE(in.read(row.data(), std::streamsize(row.size())));
  EXPECT_EQ(0, std::memcmp(emu::driver::instance().user_memory(), row.data(), row.size()));

  stop_no_signal_feed();
  // Read after the stop has returned, so any later increase means that frames are still being
  // sent.
  uint64_t stopped = emu::driver::instance().counters().raw_frames;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(emu::driver::instance().counters().raw_frames, stopped);
  auto j = journal();
  EXPECT_NE(std::find(j.begin(), j.end(), "./png2bmp nosignal_3.png 1080p_3.nv16 4"), j.end());
}

}  // namespace
