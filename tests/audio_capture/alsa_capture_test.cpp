// The ALSA capture thread against the emulated board's audio input (the tone
// plugin through real libasound): pacing, timestamps, a reopen per cycle at
// that cycle's rate, muting, the left/right option, and survival of refused
// opens, bad rates, oversized periods, overruns and stalls.
#include "capture/cycle_steps.h"
#include "core/config/box_config.h"
#include "core/config/group_config.h"
#include "core/stats.h"
#include "core/thread_registry.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "tests/audio_capture/pcm_collector.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class alsa_capture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_left_right_ = group_cfg().audio_left_right;
    saved_cache_ = box_cfg().audio_cache;
    group_cfg().audio_left_right = 0;
    box_cfg().audio_cache = 0;
    collector_reset();
  }
  void TearDown() override {
    stop_audio_capture();
    group_cfg().audio_left_right = saved_left_right_;
    box_cfg().audio_cache = saved_cache_;
    host_fixture::TearDown();
  }

  // Starts a cycle's capture and waits for n periods of it.
  void start_and_collect(int rate, size_t n, int timeout_ms = 3000) {
    collector_reset();
    start_audio_capture(rate);
    ASSERT_TRUE(wait_for_periods(n, timeout_ms)) << "only " << collected_count() << " periods at rate " << rate;
  }

 private:
  uint32_t saved_left_right_ = 0;
  int32_t saved_cache_ = 0;
};

TEST_F(alsa_capture, periods_come_at_real_time_pace_with_rising_timestamps) {
  start_and_collect(48000, 1);
  const size_t first = collected_count() - 1;
  const size_t span = 94;  // 94 x 1024 frames: 2.005 s at 48 kHz
  ASSERT_TRUE(wait_for_periods(first + span + 1, 5000));
  auto periods = collected();
  const double audio_s = double(span) * 1024 / 48000;
  const double wall_s = double(periods[first + span].arrived_us - periods[first].arrived_us) / 1e6;
  EXPECT_NEAR(wall_s, audio_s, audio_s * 0.05);
  const double pts_s = double(periods[first + span].pts - periods[first].pts) / 90000;
  EXPECT_NEAR(pts_s, audio_s, audio_s * 0.05);
  for (size_t i = 0; i < periods.size(); ++i) {
    EXPECT_EQ(periods[i].samples.size(), 2048u) << "period " << i;
    if (i) {
      EXPECT_GT(periods[i].pts, periods[i - 1].pts) << "period " << i;
    }
  }
}

TEST_F(alsa_capture, every_cycle_reopens_at_its_rate_and_mute_discards) {
  struct row {
    int requested;
    unsigned device_rate;
  } rows[] = {{48000, 48000}, {48000, 48000}, {0, 48000}, {8000, 8000}, {44100, 44100}, {96000, 96000}, {16000, 16000}};
  for (const row& r : rows) {
    SCOPED_TRACE("requested " + std::to_string(r.requested));
    long opens_before = std::max(0L, audio_status("opens"));
    start_and_collect(r.requested, 8);
    EXPECT_EQ(audio_status("rate"), long(r.device_rate));
    EXPECT_EQ(audio_status("opens"), opens_before + 1) << "one open per cycle, even at the same rate";
    auto periods = collected();
    // Left 500 Hz, right 1500 Hz: 1000 and 3000 sign changes a second, only
    // if every period was read at this cycle's rate. The first one alone too:
    // a period left from the cycle before would be far off.
    EXPECT_NEAR(crossings_per_second(periods, 0, r.device_rate), 1000, 30);
    EXPECT_NEAR(crossings_per_second(periods, 1, r.device_rate), 3000, 90);
    std::vector<captured_period> first(periods.begin(), periods.begin() + 1);
    EXPECT_NEAR(crossings_per_second(first, 1, r.device_rate), 3000, 450);

    stop_audio_capture();
    pause_ms(100);
    collector_reset();
    pause_ms(300);
    EXPECT_EQ(collected_count(), 0u) << "a muted capture hands nothing on";
  }
  int capture_threads = 0;
  for (const auto& [tid, info] : thread_registry::instance().snapshot()) {
    capture_threads += info.name == "alsa_audio_obtainer";
  }
  EXPECT_EQ(capture_threads, 1);
}

// A cycle with video only parks the thread: the device is closed and nothing
// is read until the next cycle with audio starts it again.
TEST_F(alsa_capture, video_only_cycle_closes_the_device_until_the_next_start) {
  start_and_collect(48000, 2);
  park_audio_capture();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = audio_status("open") == 0;
    if (!closed) pause_ms(10);
  }
  EXPECT_TRUE(closed) << "the parked capture keeps the device open";
  collector_reset();
  pause_ms(300);
  EXPECT_EQ(collected_count(), 0u);
  long opens_before = audio_status("opens");
  start_and_collect(48000, 2);
  EXPECT_EQ(audio_status("opens"), opens_before + 1);
}

TEST_F(alsa_capture, left_right_option_puts_one_tone_on_both_channels) {
  struct row {
    uint32_t option;
    double left, right;  // sign changes a second
  } rows[] = {{0, 1000, 3000}, {1, 3000, 3000}, {2, 1000, 1000}};
  for (const row& r : rows) {
    SCOPED_TRACE("audio_left_right " + std::to_string(r.option));
    group_cfg().audio_left_right = r.option;
    start_and_collect(48000, 24);
    stop_audio_capture();
    auto periods = collected();
    EXPECT_NEAR(crossings_per_second(periods, 0, 48000), r.left, r.left * 0.03);
    EXPECT_NEAR(crossings_per_second(periods, 1, 48000), r.right, r.right * 0.03);
    if (r.option != 0) {
      for (const auto& p : periods)
        for (size_t i = 0; i + 1 < p.samples.size(); i += 2) ASSERT_EQ(p.samples[i], p.samples[i + 1]);
    }
  }
}

// The device refuses at a reopen (the cycle before captured fine): nothing
// is handed on, the reason is logged once however often the thread retries,
// and capture comes back once the device is usable again.
TEST_F(alsa_capture, refused_device_is_retried_and_logged_once) {
  struct row {
    const char* name;
    int rate;
    const char* knob;      // before the refused cycle starts
    const char* reason;    // the log line's text
    const char* heal;      // knob that makes the device usable; "" = start at 48000
    bool heals_by_itself;  // refusals run out without a new start
  } rows[] = {
      {"rate below 1000 Hz", 500, "", "Rate non available", "", false},
      {"rate above the device's", 96001, "", "Rate non available", "", false},
      {"period above 16384 bytes", 48000, "audio period 8192", "m_bytes_per_frame > MAX_AUDIO_FRAME_LEN",
       "audio period 0", false},
      {"opens refused", 48000, "audio open_fail 2", "alsa audio open error", "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    start_and_collect(48000, 2);
    if (*r.knob) {
      ASSERT_EQ(emu::control(r.knob).substr(0, 3), "ok ");
    }
    long opens_before = audio_status("opens") + audio_status("refused");
    testing::internal::CaptureStdout();
    start_audio_capture(r.rate);
    // A period of the cycle before, read just as the new start was asked
    // for, may still be handed on until the thread turns to the new setup:
    // the periods count from its first try on.
    for (int waited = 0; audio_status("opens") + audio_status("refused") == opens_before && waited < 3000; waited += 10)
      pause_ms(10);
    collector_reset();
    pause_ms(1500);
    size_t while_refused = collected_count();
    pause_ms(1000);
    if (*r.heal) emu::control(r.heal);
    else if (!r.heals_by_itself) start_audio_capture(48000);
    bool came_back = wait_for_periods(while_refused + 4, 3000);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(while_refused, 0u);
    EXPECT_TRUE(came_back) << "capture did not come back";
    EXPECT_GE(audio_status("opens") + audio_status("refused") - opens_before, 3) << "retried";
    EXPECT_EQ(count_of(log, r.reason), 1u) << log;
    EXPECT_EQ(count_of(log, "m_audio_input.open() failed"), 1u) << log;
    EXPECT_EQ(audio_status("rate"), 48000);
    stop_audio_capture();
  }
}

TEST_F(alsa_capture, overruns_and_stalls_are_survived_and_counted) {
  struct row {
    const char* knob;
    int xruns;       // counted by the capture thread and the device
    int min_gap_ms;  // longest pause between periods at least
  } rows[] = {{"audio overrun", 1, 0}, {"audio stall 1000", 0, 900}, {"audio overrun", 1, 0}};
  start_and_collect(48000, 4);
  for (const row& r : rows) {
    SCOPED_TRACE(r.knob);
    int xruns_before = audio_xrun_count.load();
    long device_xruns_before = audio_status("xruns");
    collector_reset();
    ASSERT_TRUE(wait_for_periods(2, 2000));
    ASSERT_EQ(emu::control(r.knob).substr(0, 3), "ok ");
    ASSERT_TRUE(wait_for_periods(60, 5000)) << "capture stopped after " << r.knob;
    auto periods = collected();
    int64_t longest_gap_us = 0;
    for (size_t i = 1; i < periods.size(); ++i) {
      longest_gap_us = std::max(longest_gap_us, periods[i].arrived_us - periods[i - 1].arrived_us);
      EXPECT_GT(periods[i].pts, periods[i - 1].pts);
    }
    EXPECT_GE(longest_gap_us / 1000, r.min_gap_ms);
    EXPECT_EQ(audio_xrun_count.load() - xruns_before, r.xruns);
    EXPECT_EQ(audio_status("xruns") - device_xruns_before, r.xruns);
    EXPECT_NE(thread_list_xml().find("<xrun>" + std::to_string(audio_xrun_count.load()) + "</xrun>"),
              std::string::npos);
  }
}

// A capture thread held up 400 ms reads what waited in the device at once:
// each period keeps the time its frames were captured, one period after the
// other, not the time it was read, so the encoders and the outputs never see
// a burst of frames with nearly one time.
TEST_F(alsa_capture, periods_read_late_keep_their_capture_times) {
  start_and_collect(48000, 4);
  collector_reset();
  ASSERT_TRUE(wait_for_periods(3, 2000));
  hold_capture_once(400);
  ASSERT_TRUE(wait_for_periods(50, 5000));
  auto periods = collected();
  int burst = 0;
  for (size_t i = 1; i < periods.size(); ++i) {
    SCOPED_TRACE("period " + std::to_string(i));
    if (periods[i].arrived_us - periods[i - 1].arrived_us < 5000) ++burst;
    EXPECT_NEAR(double(periods[i].pts - periods[i - 1].pts), 1920.0, 96.0);  // 1024 frames at 48 kHz
  }
  EXPECT_GE(burst, 10) << "the held-up thread did not catch up in a burst";
}

TEST_F(alsa_capture, audio_input_selection_drives_gpio_5) {
  struct row {
    int input;
    const char* command;
    int gpio;
  } rows[] = {{1, "/usr/local/bin/amba_debug -g 5 -d 0x1", 1}, {0, "/usr/local/bin/amba_debug -g 5 -d 0x0", 0}};
  for (const row& r : rows) {
    select_audio_input(r.input);
    auto j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back(), r.command);
    EXPECT_EQ(emu::gpio_output(5), r.gpio);
  }
}

}  // namespace
