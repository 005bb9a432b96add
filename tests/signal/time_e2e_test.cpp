// encoderd in host mode under a time zone of its own: local time in the
// status, the log and the clock command follows the zone at once; the clock
// request, a clock step with the input lost, a 4K input reported again and
// again, and a low-rate stream 0 leave the box running as it was.
#include "core/file_util.h"
#include "tests/signal/whole_box.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

using std::chrono::steady_clock;

// The text between <tag> and </tag>, or "" when there is none.
std::string element(const std::string& xml, const std::string& tag) {
  size_t start = xml.find("<" + tag + ">");
  if (start == std::string::npos) return "";
  start += tag.size() + 2;
  size_t end = xml.find("</" + tag + ">", start);
  return end == std::string::npos ? "" : xml.substr(start, end - start);
}

// Whole hours between a "YYYY-MM-DD HH:MM:SS" local time and UTC now; 99
// when the text is not a time.
int hours_ahead_of_utc(const std::string& local) {
  struct tm t {};
  if (!strptime(local.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return 99;
  double ahead = std::difftime(timegm(&t), std::time(nullptr));
  return int(std::lround(ahead / 3600));
}

class time_e2e : public whole_box_suite {
 protected:
  static void SetUpTestSuite() {
    // Three hours east of UTC; stream 0 at a fixed size and 100 kbit/s.
    start_box("time-e2e", "640 360 30 p hdmi 1 48000",
              "html_username:admin\n"
              "html_password:pw\n"
              "time_zone:3\n"
              "novideo_reboot:1\n" +
                  std::string(small_h264_stream0_ini) +
              "g0_s0_venc_bitrate:100\n"
              "g0_s0_http_ts_enable:1\n",
              free_tcp_port());
  }
  static void TearDownTestSuite() { stop_box(); }

  static std::string get(const std::string& path) {
    std::string out;
    run_and_capture({"curl", "-s", "--max-time", "10", "--digest", "-u", "admin:pw",
                     "http://127.0.0.1:" + std::to_string(http_) + path},
                    out, 20);
    return out;
  }
  static std::string journal() { return read_whole_file(root_ + "/commands.log"); }
  static std::string systime() { return element(get("/get_status"), "systime"); }

  // Waits up to seconds for pred to hold.
  template <class Pred>
  static bool wait_until(Pred pred, int seconds) {
    auto until = steady_clock::now() + std::chrono::seconds(seconds);
    while (steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pred();
  }

};

TEST_F(time_e2e, local_time_follows_the_zone_from_the_start_and_at_once_after_a_change) {
  std::string local = systime();
  EXPECT_EQ(hours_ahead_of_utc(local), 3) << local;
  EXPECT_EQ(get("/set_adv?time_zone=-5"), "succeed");
  local = systime();
  EXPECT_EQ(hours_ahead_of_utc(local), -5) << local;
  EXPECT_EQ(get("/set_adv?time_zone=3"), "succeed");
  local = systime();
  EXPECT_EQ(hours_ahead_of_utc(local), 3) << local;
}

TEST_F(time_e2e, the_clock_request_sets_local_time_in_the_zone_and_refuses_times_out_of_range) {
  // Start-up's fixed date is in the journal already.
  const size_t dates = count_of(journal(), "date -s"), writes = count_of(journal(), "hwclock -w");
  for (const char* seconds : {"4294967295", "2147483648", "1400000000"}) {
    EXPECT_EQ(get(std::string("/set_misc?sync_time=") + seconds), "failed") << seconds;
  }
  EXPECT_EQ(count_of(journal(), "date -s"), dates) << journal();
  EXPECT_EQ(count_of(journal(), "hwclock -w"), writes) << journal();

  // 1700000000 is 2023-11-14 22:13:20 UTC, 01:13:20 the next day three hours east.
  EXPECT_EQ(get("/set_misc?sync_time=1700000000"), "succeed");
  EXPECT_NE(journal().find("date -s 2023.11.15-01:13:20\nhwclock -w --utc\n"), std::string::npos) << journal();
  // The log line of the command is stamped in the zone too.
  std::string out = proc_->output();
  size_t line = out.rfind("date -s 2023.11.15-01:13:20");
  ASSERT_NE(line, std::string::npos);
  size_t start = out.rfind('\n', line);
  start = start == std::string::npos ? 0 : start + 1;
  std::string stamp = out.substr(start, 19);
  EXPECT_EQ(hours_ahead_of_utc(stamp), 3) << stamp;
}

TEST_F(time_e2e, a_clock_step_back_while_the_signal_is_lost_does_not_reboot) {
  ASSERT_EQ(emu_socket_request(root_, "signal 0"), "ok signal lost");
  std::this_thread::sleep_for(std::chrono::seconds(4));  // video seen offline
  EXPECT_EQ(emu_socket_request(root_, "clock step -3600"), "ok clock stepped by -3600 s");
  EXPECT_TRUE(proc_->wait_for_output("check_sys_run_time", 15000));
  std::this_thread::sleep_for(std::chrono::seconds(4));  // two more video checks
  EXPECT_EQ(proc_->output().find("wait video"), std::string::npos);
  EXPECT_EQ(journal().find("reboot -d 2 &"), std::string::npos) << journal();
  EXPECT_EQ(emu_socket_request(root_, "clock step 3600"), "ok clock stepped by 3600 s");
  ASSERT_EQ(emu_socket_request(root_, "signal 1"), "ok signal present");
}

TEST_F(time_e2e, a_4k_input_reported_again_and_again_starts_one_cycle) {
  auto restarts = [] { return count_of(proc_->output(), "restart streams"); };
  // A report counts only while a cycle captures: stream 0 grows and no new
  // cycle began meanwhile.
  auto capturing = [] {
    auto bytes = [] { return std::atoll(element(get("/get_status"), "total_size").c_str()); };
    size_t cycles = cycles_begun();
    long long before = bytes();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return bytes() > before && cycles_begun() == cycles;
  };
  auto report = [&](const char* format) {
    EXPECT_TRUE(wait_until(capturing, 60)) << format;
    EXPECT_EQ(emu_socket_request(root_, std::string("input ") + format),
              std::string("ok input ") + format + " hdmi signal");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  size_t before = restarts();
  report("4096x2160p@30");
  EXPECT_EQ(restarts(), before + 1);
  for (int i = 0; i < 3; ++i) report("4096x2160p@30");
  EXPECT_EQ(restarts(), before + 1) << "the same input reported again";
  report("640x360p@30");
  EXPECT_EQ(restarts(), before + 2);
}

// Stream 0 set to 100 kbit/s delivers about that, below the 150 kbit/s a
// stalled input was once judged by; it runs on without a restart.
TEST_F(time_e2e, stream_0_at_100_kbits_is_not_taken_for_a_stalled_input) {
  auto speed = [] { return std::atoi(element(get("/get_status"), "push_speed").c_str()); };
  ASSERT_TRUE(wait_until([&] { return speed() > 50; }, 30));
  size_t before = count_of(proc_->output(), "check_raw0_speed");
  int highest = 0;
  std::string seen;
  auto until = steady_clock::now() + std::chrono::seconds(80);  // over seven checks, ten seconds apart
  while (steady_clock::now() < until) {
    int s = speed();
    highest = std::max(highest, s);
    seen += " " + std::to_string(s);
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  EXPECT_LT(highest, 150) << "the old fixed threshold would have restarted it:" << seen;
  EXPECT_EQ(count_of(proc_->output(), "check_raw0_speed"), before) << seen;
}

}  // namespace
