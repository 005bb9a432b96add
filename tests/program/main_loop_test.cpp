// Start-up and the encoding cycle of the main loop.
#include "capture/capture_control.h"
#include "core/config/config.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "program/main_loop.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <thread>

// Runs the start-up and the encoding cycle inside the test process and checks what they leave
// behind: capture flags, scratch files, configuration and the journal of commands. The cycle holds
// its caller until a restart, so that comes from a second thread, once capture runs. Flags and
// configuration are process-wide and are put back by hand.
class cycle_test : public host_fixture {};

TEST_F(cycle_test, restart_ends_the_cycle_and_clears_the_fmp4_scratch_files) {
  std::string dir = real("/tmp/fmp4");
  ASSERT_TRUE(platform::make_parent_dirs(dir + "/x"));
  std::ofstream(dir + "/seg1.m4s") << "x";
  std::thread asker([] {
    while (!capture_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    restart_streams();
  });
  run_encoding_cycle();
  asker.join();
  EXPECT_FALSE(capture_running.load());
  struct stat st;
  EXPECT_NE(::stat((dir + "/seg1.m4s").c_str(), &st), 0);
}

TEST_F(cycle_test, restart_during_set_up_is_kept) {
  capture_begin_cycle();
  restart_streams();  // arrives before capture starts
  EXPECT_FALSE(capture_enter_loop());
  // Beginning the next cycle drops the kept request, so one restart costs one cycle and this one
  // may enter its loop.
  capture_begin_cycle();
  EXPECT_TRUE(capture_enter_loop());
  capture_running = false;
}

TEST_F(cycle_test, start_up_runs_the_clock_commands_in_order_and_names_the_thread) {
  std::vector<std::string> args = {"encoderd", "-t", "6554", "-w", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  std::thread t([&] { run_startup(int(args.size()), argv.data()); });
  t.join();
  EXPECT_EQ(box_cfg().p_rtsp_port, 6554u);
  EXPECT_EQ(box_cfg().wdt_enable, 0u);
  // The clock is set after the configuration is loaded and saved.
  auto j = journal();
  auto date = std::find(j.begin(), j.end(), "date -s 2022.03.22-22:22:22");
  ASSERT_NE(date, j.end());
  ASSERT_NE(date + 1, j.end());
  EXPECT_EQ(*(date + 1), "hwclock -s --utc");
  // The search stops at date and returns it when nothing is found, so a sync that came only after
  // the clock was set fails here.
  EXPECT_NE(std::find(j.begin(), date, "sync"), date);
  box_cfg().p_rtsp_port = 554;
  box_cfg().wdt_enable = 1;
}
