// Command line, the start-up gate, the encoding cycle and the command seam.
#include "capture/capture_control.h"
#include "core/config/config.h"
#include "core/startup/command_line.h"
#include "core/startup/main_loop.h"
#include "core/startup_gate.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {
command_line_values parse(std::vector<std::string> args) {
  args.insert(args.begin(), "encoderd");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return parse_command_line_values(int(args.size()), argv.data());
}
}  // namespace

TEST(command_line, options) {
  struct {
    std::vector<std::string> args;
    unsigned rtsp, https, wdt;
    bool usage;
  } rows[] = {
      {{}, 554, 443, 1, false},
      {{"-s", "0"}, 554, 443, 1, false},
      {{"-s", "9443"}, 554, 9443, 1, false},
      {{"-w", "7"}, 554, 443, 1, false},
      {{"-w", "off"}, 554, 443, 0, false},
      {{"-t", "abc"}, 0, 443, 1, false},
      {{"-t", "5554", "-p", "whatever"}, 5554, 443, 1, false},
      {{"-z", "-t", "8554"}, 8554, 443, 1, true},
      {{"-t"}, 554, 443, 1, true},
  };
  for (const auto& r : rows) {
    testing::internal::CaptureStdout();
    auto v = parse(r.args);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v.p_rtsp_port, r.rtsp);
    EXPECT_EQ(v.p_https_port, r.https);
    EXPECT_EQ(v.wdt_enable, r.wdt);
    EXPECT_EQ(out.find("Version: 1.46Usage:encoderd [-wps]-s <https_port>\t\t\tdefault 443-w <wdt_enable>\t\t\tdefault 1") !=
                  std::string::npos,
              r.usage)
        << out;
  }
}

TEST(startup_gate, stream0_alone_passes_from_the_twelfth_frame) {
  arm_startup_gate();
  for (int i = 1; i <= 11; ++i) EXPECT_FALSE(startup_gate_pass_video(0)) << i;
  EXPECT_TRUE(startup_gate_pass_video(0));
}

TEST(startup_gate, interleaved_streams_open_on_the_frame_after_the_eleventh_stream0_frame) {
  arm_startup_gate();
  for (int i = 1; i <= 11; ++i) {
    EXPECT_FALSE(startup_gate_pass_video(0));
    if (i < 11) {
      EXPECT_FALSE(startup_gate_pass_video(1));
    }
  }
  EXPECT_TRUE(startup_gate_pass_video(1));
  EXPECT_TRUE(startup_gate_pass_video(0));
}

TEST(startup_gate, audio_waits_unless_audio_only) {
  arm_startup_gate();
  EXPECT_FALSE(startup_gate_pass_audio(false));
  EXPECT_TRUE(startup_gate_pass_audio(true));
  EXPECT_TRUE(startup_gate_pass_video(0));  // audio_only opened it for video too
}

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
  EXPECT_NE(std::find(j.begin(), date, "sync"), date);
  box_cfg().p_rtsp_port = 554;
  box_cfg().wdt_enable = 1;
}

TEST_F(cycle_test, command_rules_answer_by_program_or_prefix) {
  platform::add_command_rule("cat /proc/net/if_inet6", [](const std::string&, std::string& out) {
    out += "fe80000000000000000000fffe000001 02 40 20 80 eth0\n";
    return 0;
  });
  platform::add_command_rule("test_encode", [](const std::string&, std::string& out) {
    out += "encoding";
    return 3;
  });
  std::string out;
  EXPECT_EQ(platform::run_command_output("cat /proc/net/if_inet6 | grep eth0", out), 0);
  EXPECT_NE(out.find("eth0"), std::string::npos);
  out.clear();
  EXPECT_EQ(platform::run_command_output("/usr/local/bin/test_encode -A -h 1080p", out), 3);
  EXPECT_EQ(out, "encoding");
  EXPECT_EQ(platform::run_command("reboot"), 0);  // journaled only
  EXPECT_EQ(platform::run_program({"/sbin/ip", "addr", "add", "1.2.3.4; reboot"}), 0);
  platform::remove_command_rule("cat /proc/net/if_inet6");
  platform::remove_command_rule("test_encode");
  auto j = journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[3], "/sbin/ip addr add '1.2.3.4; reboot'");
  std::ifstream log(real("/commands.log"));
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, "cat /proc/net/if_inet6 | grep eth0");
}

TEST_F(cycle_test, strict_mode_reports_unknown_commands) {
  std::vector<std::string> seen;
  platform::set_command_strict(true, [&](const std::string& c) { seen.push_back(c); });
  EXPECT_EQ(platform::run_command("frobnicate --now"), -1);
  EXPECT_EQ(seen, std::vector<std::string>{"frobnicate --now"});
  platform::set_command_strict(false);
  EXPECT_EQ(platform::run_command("frobnicate --now"), 0);
}

TEST_F(cycle_test, box_paths_live_under_the_root) {
  EXPECT_EQ(platform::box_path("/box/box.ini"), root_ + "/box/box.ini");
  EXPECT_EQ(platform::box_path("relative.lua"), "relative.lua");
}
