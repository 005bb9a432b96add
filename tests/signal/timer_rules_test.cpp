// The timer thread's rules, stepped a second at a time on a manual clock: the
// reboot sequence and its latch, the audio rule, the clock jump, the
// scheduled restart, the raw-input speed rule, the reachability probe, and
// the emulated watchdog it feeds.
#include "capture/input_monitor.h"
#include "core/config/config.h"
#include "core/reboot.h"
#include "core/stats.h"
#include "core/time_util.h"
#include "device/time_names.h"
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_board.h"
#include "tests/signal/stepped_timer.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <vector>

namespace {

const std::vector<std::string> reboot_now = {"killall udhcpd", "killall hostapd", "killall wpa_supplicant",
                                             "rm /tmp/wlan0_dhcp_ip",  "sync",            "ls /",
                                             "reboot -d 2 &",          "reboot -f -d 60 &"};
const std::vector<std::string> reboot_later = {"killall udhcpd", "killall hostapd", "killall wpa_supplicant",
                                               "rm /tmp/wlan0_dhcp_ip",  "sync",            "ls /",
                                               "reboot -d 6 &",          "reboot -f -d 90 &"};

// Seconds since the epoch of a UTC date.
int64_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return int64_t(timegm(&t));
}

class timer_rules : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_box_ = box_cfg();
    box_cfg().time_zone = 0;
    apply_time_zone();
    saved_group_ = group_cfg();
    emu::install_board_services();
    emu::watchdog_reset();
    emu::watchdog_set_present(true);
    reset_reboot_latch_for_tests();
    stats_reset();
    box_cfg().wdt_enable = 0;
    box_cfg().novideo_reboot = 0;
    box_cfg().noaudio_reboot = 0;
    box_cfg().schedule_restart_enable = 0;
    box_cfg().video_only = 0;
    group_cfg().signal_present = 1;
    for (auto& s : group_cfg().streams) s.rtmp_publish_enable = 0;
    // The capture interrupt counter moves by one at every reading unless
    // the input is held still.
    platform::add_command_rule("cat /proc/interrupts", [this](const std::string&, std::string& out) {
      if (vcap_moving_) ++vcap_;
      char line[96];
      std::snprintf(line, sizeof line, " 118: %10u          0     GICv2  vcap\n", vcap_.load());
      out += line;
      return 0;
    });
  }
  void TearDown() override {
    platform::remove_command_rule("cat /proc/interrupts");
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
    apply_time_zone();
    reset_reboot_latch_for_tests();
    emu::watchdog_reset();
    host_fixture::TearDown();
  }

  timer_hooks counting_hooks() {
    timer_hooks h;
    h.set_no_signal = [this] { ++set_no_signal_; };
    h.clear_no_signal = [this] { ++clear_no_signal_; };
    h.restart_streams = [this] { ++restarts_; };
    h.has_sdi_receiver = [this] { return sdi_; };
    h.audio_expected = [this] { return audio_expected_.load(); };
    h.rtmp_state = [this](int stream) {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(stream);
      return stream == failing_stream_ ? -1 : 0;
    };
    h.start_ping_status = [this] { ++pings_; };
    h.reload_resolver = [this] { ++resolver_reloads_; };
    return h;
  }

  // The journal without the interrupt counter's readings.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : journal())
      if (c.rfind("cat /proc/interrupts", 0) != 0) out.push_back(c);
    return out;
  }

  box_config saved_box_;
  group_config saved_group_;
  std::atomic<uint32_t> vcap_{100};
  std::atomic<bool> vcap_moving_{true};
  std::atomic<int> set_no_signal_{0}, clear_no_signal_{0}, restarts_{0}, pings_{0}, resolver_reloads_{0};
  std::atomic<bool> audio_expected_{true};
  bool sdi_ = false;
  int failing_stream_ = -1;
  std::mutex mutex_;
  std::vector<int> asked_;
};

TEST_F(timer_rules, video_loss_reboots_once_180_seconds_after_it_was_seen_and_the_watchdog_stays_fed) {
  box_cfg().wdt_enable = 1;
  box_cfg().novideo_reboot = 1;
  group_cfg().signal_present = 0;
  stepped_timer t(counting_hooks());
  t.run_to(1);
  EXPECT_EQ(set_no_signal_, 1);  // no signal: the no-signal picture is asked for
  EXPECT_EQ(clear_no_signal_, 0);
  t.run_to(178);  // video went offline at the check of second 1
  EXPECT_EQ(commands(), std::vector<std::string>{});
  t.run_to(181);  // the 61st check, 180 s later
  EXPECT_EQ(commands(), reboot_now);
  // Later checks still see no video, but the request is latched.
  t.run_to(400);
  EXPECT_EQ(commands(), reboot_now);
  EXPECT_EQ(set_no_signal_, 134);

  emu::watchdog_report w = emu::watchdog_state();
  EXPECT_TRUE(w.open);
  EXPECT_EQ(w.timeout_s, 30);
  EXPECT_EQ(w.feeds, 400u + 2u);  // opening feeds once, then every kick
  EXPECT_FALSE(w.expired);
  struct stat st;
  EXPECT_EQ(::stat(real("/dev/watchdog").c_str(), &st), 0) << "opened through the path seam";
}

TEST_F(timer_rules, a_stalled_input_with_the_signal_flag_set_reboots_too) {
  box_cfg().novideo_reboot = 1;
  vcap_moving_ = false;  // the receiver says signal, but no picture arrives
  stepped_timer t(counting_hooks());
  // The first check compares against nothing and counts as a change; the
  // input is offline from the check at 4 on.
  t.run_to(183);
  EXPECT_EQ(commands(), std::vector<std::string>{});
  EXPECT_EQ(clear_no_signal_, 61);
  t.run_to(184);
  EXPECT_EQ(commands(), reboot_now);
}

TEST_F(timer_rules, moving_video_and_the_forced_no_signal_picture_never_reboot) {
  box_cfg().novideo_reboot = 1;
  box_cfg().no_sig_pic_always = 1;
  stepped_timer t(counting_hooks());
  t.run_to(400);
  EXPECT_EQ(commands(), std::vector<std::string>{});
  EXPECT_EQ(set_no_signal_, 134);  // asked for at every check, video still online
  EXPECT_EQ(clear_no_signal_, 0);
}

TEST_F(timer_rules, audio_stall_reboots_only_when_audio_is_expected) {
  struct row {
    const char* name;
    uint32_t video_only;
    bool expected;
    bool moving;
    bool reboot;
  } rows[] = {
      {"audio stalled", 0, true, false, true},
      {"video only by configuration", 1, true, false, false},
      {"no audio encoder this cycle", 0, false, false, false},
      {"audio flowing", 0, true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    platform::clear_command_journal();
    reset_reboot_latch_for_tests();
    stats_reset();
    box_cfg().noaudio_reboot = 1;
    box_cfg().video_only = r.video_only;
    audio_expected_ = r.expected;
    stepped_timer t(counting_hooks());
    // Checks every 3 s from second 1: the stall is seen at 1, the rule fires
    // at the first check more than 180 s later.
    for (int n = 1; n <= 183; ++n) {
      t.run_to(n);
      if (r.moving) stats_audio_frame(0, uint64_t(n));
    }
    EXPECT_EQ(commands(), std::vector<std::string>{});
    t.run_to(250);
    EXPECT_EQ(commands(), r.reboot ? reboot_now : std::vector<std::string>{});
  }
}

TEST_F(timer_rules, a_clock_step_of_more_than_twenty_minutes_starts_a_new_cycle) {
  struct row {
    const char* name;
    int64_t step_s;
    int restarts;
  } rows[] = {
      {"forward to the present", 4 * 365 * 86400LL, 1},
      {"backward an hour", -3600, 1},
      {"twenty minutes exactly", 1200 - 5, 0},  // plus the 5 s between checks: 1200
      {"ten minutes", 600, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    restarts_ = 0;
    stepped_timer t(counting_hooks(), utc(2022, 3, 22, 22, 22, 22) * 1000000);
    mark_start_time();
    t.run_to(8);  // first clock check at 3 takes the start time, 8 compares
    EXPECT_EQ(restarts_, 0);
    t.clock().set_realtime_us(t.clock().realtime_us() + r.step_s * 1000000);
    t.run_to(13);
    EXPECT_EQ(restarts_, r.restarts);
    if (r.restarts) {
      EXPECT_EQ(uptime_seconds(), 0u) << "uptime counts from the step";
    }
    t.run_to(23);
    EXPECT_EQ(restarts_, r.restarts) << "the new time is the reference from then on";
  }
}

// Lost video or audio is timed on the monotonic clock: an hour's step of the
// wall clock while waiting neither reboots at once nor puts the reboot off.
TEST_F(timer_rules, a_clock_step_while_video_or_audio_is_lost_leaves_the_180_second_wait_alone) {
  struct row {
    const char* name;
    bool video;
    int64_t step_s;
    int last_quiet;  // the last second without a reboot
  } rows[] = {
      {"video lost, clock back an hour", true, -3600, 180},
      {"video lost, clock forward an hour", true, 3600, 180},
      {"audio stalled, clock back an hour", false, -3600, 183},
      {"audio stalled, clock forward an hour", false, 3600, 183},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    platform::clear_command_journal();
    reset_reboot_latch_for_tests();
    stats_reset();
    box_cfg().novideo_reboot = r.video;
    box_cfg().noaudio_reboot = !r.video;
    group_cfg().signal_present = r.video ? 0 : 1;
    stepped_timer t(counting_hooks());
    t.run_to(10);  // lost from the check at 1
    t.clock().set_realtime_us(t.clock().realtime_us() + r.step_s * 1000000);
    t.run_to(r.last_quiet);
    EXPECT_EQ(commands(), std::vector<std::string>{});
    t.run_to(r.last_quiet + 3);
    EXPECT_EQ(commands(), reboot_now);
  }
}

TEST_F(timer_rules, the_scheduled_restart_fires_once_and_not_again_when_the_box_comes_back_in_its_minute) {
  struct row {
    const char* name;
    int32_t zone;     // hours east of UTC
    int64_t start;    // wall clock when the process starts
    int run_s;        // how long it runs
    bool reboot;
  } rows[] = {
      {"running when the minute comes", 0, utc(2026, 6, 1, 2, 58, 0), 240, true},
      {"back within the minute", 0, utc(2026, 6, 1, 3, 0, 15), 240, false},
      {"clock not set yet", 0, utc(2017, 1, 1, 3, 0, 0), 240, false},
      {"another minute", 0, utc(2026, 6, 1, 4, 0, 0), 240, false},
      {"03:00 in the zone three hours east", 3, utc(2026, 6, 1, 23, 58, 0), 240, true},
      {"03:00 UTC is 06:00 there", 3, utc(2026, 6, 1, 2, 58, 0), 240, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    platform::clear_command_journal();
    reset_reboot_latch_for_tests();
    box_cfg().time_zone = r.zone;
    apply_time_zone();
    box_cfg().schedule_restart_enable = 1;
    box_cfg().schedule_restart_time = 180;  // 03:00
    stepped_timer t(counting_hooks(), r.start * 1000000);
    t.run_to(r.run_s);
    EXPECT_EQ(commands(), r.reboot ? reboot_later : std::vector<std::string>{});
  }
}

TEST_F(timer_rules, a_slow_raw_input_restarts_after_seven_checks_unless_the_sdi_receiver_is_fitted) {
  for (bool sdi : {false, true}) {
    SCOPED_TRACE(sdi ? "sdi" : "hdmi");
    restarts_ = 0;
    sdi_ = sdi;
    stepped_timer t(counting_hooks());  // nothing encoded: 0 kbit/s
    mark_start_time();                   // no clock jump in the way
    t.run_to(67);
    EXPECT_EQ(restarts_, 0);
    t.run_to(68);  // checks at 8, 18, ... 68
    EXPECT_EQ(restarts_, sdi ? 0 : 1);
    t.run_to(138);
    EXPECT_EQ(restarts_, sdi ? 0 : 2);
  }
}

// Stream 0 delivering what it is set to is never taken for a stalled input,
// however low its rate; far below its rate it is.
TEST_F(timer_rules, the_raw_input_speed_rule_judges_stream_0_against_its_configured_rate) {
  struct row {
    const char* name;
    uint32_t configured;  // kbit/s
    uint32_t delivered;   // kbit/s
    int restarts;
  } rows[] = {
      {"100 kbit/s as set", 100, 100, 0},
      {"200 kbit/s as set", 200, 200, 0},
      {"3200 set, 100 delivered", 3200, 100, 1},
      {"100 set, a tenth delivered", 100, 10, 1},
      {"3200 set, 160 delivered", 3200, 160, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    restarts_ = 0;
    group_cfg().streams[0].venc_bitrate = r.configured;
    push_speed_add(0, 0, 0, push_speed_stream);
    stepped_timer t(counting_hooks());
    mark_start_time();  // no clock jump in the way
    // One second of stream 0 (1 kbit = 1024 bits) at each wake-up.
    for (int n = 1; n <= 68; ++n) {
      t.run_to(n);
      push_speed_add(r.delivered * 128, uint64_t(n) * video_clock_rate, 0, push_speed_stream);
    }
    EXPECT_EQ(restarts_, r.restarts);
    EXPECT_EQ(stream0_push_speed(), r.delivered);
  }
}

TEST_F(timer_rules, the_reachability_probe_looks_at_publishing_streams_until_one_fails) {
  struct row {
    const char* name;
    std::vector<int> publishing;
    int failing;
    std::vector<int> asked;
    int reloads;
    int pings;
  } rows[] = {
      {"stream 2 not delivering", {2, 5}, 2, {2}, 1, 1},
      {"all delivering", {2, 5}, -1, {2, 5}, 0, 1},
      {"nothing publishing", {}, -1, {}, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (auto& s : group_cfg().streams) s.rtmp_publish_enable = 0;
    for (int i : r.publishing) group_cfg().streams[i].rtmp_publish_enable = 1;
    failing_stream_ = r.failing;
    asked_.clear();
    pings_ = resolver_reloads_ = 0;
    stepped_timer t(counting_hooks());
    t.run_to(27);
    EXPECT_EQ(pings_, 0);
    t.run_to(28);
    EXPECT_EQ(asked_, r.asked);
    EXPECT_EQ(resolver_reloads_, r.reloads);
    EXPECT_EQ(pings_, r.pings);
    t.run_to(147);
    EXPECT_EQ(pings_, r.pings) << "every 120 s";
    t.run_to(148);
    EXPECT_EQ(pings_, 2 * r.pings);
  }
}

TEST_F(timer_rules, the_watchdog_is_left_alone_when_disabled_or_missing_and_reports_an_expiry) {
  {
    SCOPED_TRACE("disabled");
    stepped_timer t(counting_hooks());
    t.run_to(5);
    EXPECT_FALSE(emu::watchdog_state().open);
    struct stat st;
    EXPECT_NE(::stat(real("/dev/watchdog").c_str(), &st), 0);
  }
  {
    SCOPED_TRACE("missing device: tried once");
    box_cfg().wdt_enable = 1;
    emu::watchdog_set_present(false);
    stepped_timer t(counting_hooks());
    t.run_to(2);
    emu::watchdog_set_present(true);
    t.run_to(5);
    EXPECT_FALSE(emu::watchdog_state().open);
    EXPECT_FALSE(t.monitor().watchdog().is_open());
  }
  {
    SCOPED_TRACE("fed, then starved");
    emu::watchdog_reset();
    platform::manual_clock clock;
    platform::set_clock(&clock);
    hw_watchdog w;
    w.kick();
    clock.advance_ms(30000);
    w.kick();
    EXPECT_FALSE(emu::watchdog_state().expired) << "30 s is within the time-out";
    clock.advance_ms(30001);
    emu::watchdog_report r = emu::watchdog_state();
    EXPECT_TRUE(r.expired);
    EXPECT_EQ(r.feeds, 3u);
    platform::set_clock(nullptr);
    bool noted = false;
    for (const auto& n : emu::notes()) noted = noted || n.find("watchdog expired") != std::string::npos;
    EXPECT_TRUE(noted);
  }
}

TEST_F(timer_rules, reboot_requests_are_latched_across_callers) {
  platform::manual_clock clock;
  platform::set_clock(&clock);
  std::thread pusher([&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance_ms(200);
  });
  reboot_system_delayed();
  pusher.join();
  reboot_system();
  reboot_system_delayed();
  platform::set_clock(nullptr);
  EXPECT_EQ(commands(), reboot_later);
  EXPECT_TRUE(reboot_requested());
}

// The input monitor's thread reports the signal coming and going while the
// timer's video check runs: every check asks for the picture that matches the
// video state it reports, and once the input settles both follow it.
TEST_F(timer_rules, video_checks_stay_consistent_while_the_input_comes_and_goes) {
  std::atomic<int> requested{-1};  // 1: no-signal picture, 0: live input
  std::atomic<int> checks{0}, contradictions{0};
  std::atomic<bool> last_online{false};
  timer_hooks h = counting_hooks();
  h.set_no_signal = [&] { requested = 1; };
  h.clear_no_signal = [&] { requested = 0; };
  h.set_video_online = [&](bool online) {
    ++checks;
    last_online = online;
    if (online && requested.load() != 0) ++contradictions;
  };
  h.get_video_online = [&] { return last_online.load(); };
  timer_monitor monitor(h);

  input_message present;
  present.width = 1920;
  present.height = 1080;
  present.fps = 60;
  present.audio_rate = 48000;
  input_message lost = present;
  lost.width = 0;
  group_config& g = group_cfg();
  g.vi_cap_width = 1920;
  g.vi_cap_height = 1080;
  g.vi_cap_framerate = 60;
  g.vi_cap_interlaced = 0;
  g.ai_samplerate = 48000;
  handle_input_message(lost);

  std::atomic<bool> checking{true};
  std::thread input([&] {
    for (int i = 0; checking.load(); ++i) handle_input_message(i % 2 ? present : lost);
  });
  for (int i = 0; i < 3000; ++i) monitor.check_video();
  checking = false;
  input.join();
  EXPECT_EQ(contradictions.load(), 0) << "of " << checks.load() << " checks";

  // Settled: both sides follow the last report.
  struct step {
    const input_message& message;
    int requested;
    bool online;
  } steps[] = {{present, 0, true}, {lost, 1, false}, {present, 0, true}};
  for (const auto& s : steps) {
    handle_input_message(s.message);
    monitor.check_video();
    EXPECT_EQ(requested.load(), s.requested);
    EXPECT_EQ(last_online.load(), s.online);
  }
}

}  // namespace
