// Command line, the start-up gate, the command seam and box paths.
#include "core/startup/command_line.h"
#include "core/startup_gate.h"
#include "platform/command_runner.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <fstream>

namespace {
// Builds an argument vector as main would get it: a program name in slot 0, then the row's words,
// then a null pointer that argc does not count. {"-s", "0"} becomes argc 3 with four pointers.
command_line_values parse(std::vector<std::string> args) {
  args.insert(args.begin(), "encoderd");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so they are taken after the insert, which may move
  // those strings. args is this function's own copy and outlives the parser call.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return parse_command_line_values(int(args.size()), argv.data());
}
}  // namespace

TEST(command_line, options) {
  struct {
    std::vector<std::string> args;
    // The values expected after parsing. A zero or odd value is not treated alike everywhere: "-s
    // 0" keeps 443, "-t abc" gives port 0, and "-w 7" is stored as 1.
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
    // The usage text goes to stdout during parsing, so capture starts before the call and ends
    // before the checks, once per row.
    testing::internal::CaptureStdout();
    auto v = parse(r.args);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v.p_rtsp_port, r.rtsp);
    EXPECT_EQ(v.p_https_port, r.https);
    EXPECT_EQ(v.wdt_enable, r.wdt);
    // Usage is expected for an unknown option and for an option without its value. It does not end
    // parsing: after "-z" the row still gets its port 8554.
    EXPECT_EQ(out.find("Version: 1.46Usage:encoderd [-wps]-s <https_port>\t\t\tdefault 443-w <wdt_enable>\t\t\tdefault 1") !=
                  std::string::npos,
              r.usage)
        << out;
  }
}

// The gate's state lives outside the test, so each gate test arms it first. Eleven stream 0 frames
// are refused and the twelfth passes.
TEST(startup_gate, stream0_alone_passes_from_the_twelfth_frame) {
  arm_startup_gate();
  for (int i = 1; i <= 11; ++i) EXPECT_FALSE(startup_gate_pass_video(0)) << i;
  EXPECT_TRUE(startup_gate_pass_video(0));
}

TEST(startup_gate, interleaved_streams_open_on_the_frame_after_the_eleventh_stream0_frame) {
  arm_startup_gate();
  for (int i = 1; i <= 11; ++i) {
    EXPECT_FALSE(startup_gate_pass_video(0));
    // Stream 1 is not asked after the eleventh stream 0 frame, because the gate is open to it by
    // then; the check after the loop shows that. Its ten refused frames do not move the count, or
    // stream 0 would have passed before its eleventh.
    if (i < 11) {
      EXPECT_FALSE(startup_gate_pass_video(1));
    }
  }
  EXPECT_TRUE(startup_gate_pass_video(1));
  EXPECT_TRUE(startup_gate_pass_video(0));
}

TEST(startup_gate, audio_waits_unless_audio_only) {
  arm_startup_gate();
  // A refused audio frame leaves the gate shut. Passing true opens it, so the video check must
  // come last: its very first frame passes without the usual eleven refusals.
  EXPECT_FALSE(startup_gate_pass_audio(false));
  EXPECT_TRUE(startup_gate_pass_audio(true));
  EXPECT_TRUE(startup_gate_pass_video(0));  // audio_only opened it for video too
}

class command_seam_test : public host_fixture {};

TEST_F(command_seam_test, command_rules_answer_by_program_or_prefix) {
  // This key is a prefix of the whole command line, so the rule also answers when a pipe follows
  // it. The next key is a bare program name and matches despite the directory in front.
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
  // The handlers append to the text they are given, so the first answer is cleared before the
  // exact comparison.
  out.clear();
  EXPECT_EQ(platform::run_command_output("/usr/local/bin/test_encode -A -h 1080p", out), 3);
  EXPECT_EQ(out, "encoding");
  EXPECT_EQ(platform::run_command("reboot"), 0);  // journaled only
  EXPECT_EQ(platform::run_program({"/sbin/ip", "addr", "add", "1.2.3.4; reboot"}), 0);
  platform::remove_command_rule("cat /proc/net/if_inet6");
  platform::remove_command_rule("test_encode");
  auto j = journal();
  // Served and unserved commands are both journaled, in call order, which makes the run_program
  // call entry 3. Its last argument is quoted there, so the semicolon stays inside one word.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[3], "/sbin/ip addr add '1.2.3.4; reboot'");
  // The journal is also a file under the root, with the command line, pipe included, written as it
  // was given.
  std::ifstream log(real("/commands.log"));
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, "cat /proc/net/if_inet6 | grep eth0");
}

TEST_F(command_seam_test, strict_mode_reports_unknown_commands_and_runs_served_ones) {
  std::vector<std::string> seen;
  platform::set_command_strict(true, [&](const std::string& c) { seen.push_back(c); });
  // With no rule to serve it, a command in strict mode returns -1 and is handed to the callback;
  // without strict mode "reboot" above returned 0.
  EXPECT_EQ(platform::run_command("frobnicate --now"), -1);
  EXPECT_EQ(seen, std::vector<std::string>{"frobnicate --now"});
  // Once the emulated board serves it, the same command runs and is journaled.
  platform::add_command_rule("frobnicate", [](const std::string&, std::string&) { return 0; });
  EXPECT_EQ(platform::run_command("frobnicate --now"), 0);
  platform::remove_command_rule("frobnicate");
  EXPECT_EQ(seen.size(), 1u);
  auto j = journal();
  // Two entries, since the refused attempt is journaled as well as the served one, while the
  // callback heard only of the first.
  EXPECT_EQ(std::count(j.begin(), j.end(), "frobnicate --now"), 2);
}

TEST_F(command_seam_test, box_paths_live_under_the_root) {
  // An absolute box path gets the root put in front; a relative one comes back unchanged.
  EXPECT_EQ(platform::box_path("/box/box.ini"), root_ + "/box/box.ini");
  EXPECT_EQ(platform::box_path("relative.lua"), "relative.lua");
}
