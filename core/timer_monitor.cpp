// The timer thread: one wake-up a second, rules on fixed schedules counted
// from the thread's start (n = 1 is the first wake-up).
#include "core/timer_monitor.h"

#include "core/config/config.h"
#include "core/log.h"
#include "core/reboot.h"
#include "core/stats.h"
#include "core/thread_registry.h"
#include "core/time_util.h"
#include "platform/clock.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <resolv.h>
#include <thread>

namespace {

uint32_t wall_seconds() { return uint32_t(platform::realtime_ms() / 1000); }
// Spans of lost video or audio: a step of the wall clock must not shorten or
// lengthen them.
int64_t monotonic_seconds() { return platform::monotonic_ms() / 1000; }

// What the rules read of the settings, each one whole value read without the
// configuration's lock, so the timer never waits for a setter's commit.
struct timer_settings {
  bool wifi_access_point = false;  // the Wi-Fi LED blinks
  bool no_signal_forced = false;
  bool novideo_reboot = false;
  bool noaudio_reboot = false;
  bool video_only = false;
  bool schedule_restart = false;
  uint32_t schedule_restart_minute = 0;
  uint32_t stream0_bitrate = 0;
  bool rtmp_publish[9] = {};
};

timer_settings settings_now() {
  const box_config& box = box_cfg();
  const group_config& g = group_cfg();
  timer_settings s;
  s.wifi_access_point =
      config_number(box.wifi_ap_mode) && config_number(box.wifi_dev_exist) && config_number(box.wifi_enable);
  s.no_signal_forced = config_number(box.no_sig_pic_always) != 0;
  s.novideo_reboot = config_number(box.novideo_reboot) != 0;
  s.noaudio_reboot = config_number(box.noaudio_reboot) != 0;
  s.video_only = config_number(box.video_only) != 0;
  s.schedule_restart = config_number(box.schedule_restart_enable) != 0;
  s.schedule_restart_minute = config_number(box.schedule_restart_time);
  s.stream0_bitrate = config_number(g.streams[0].venc_bitrate);
  for (int i = 0; i < 9; ++i) s.rtmp_publish[i] = config_number(g.streams[i].rtmp_publish_enable) != 0;
  return s;
}

}  // namespace

timer_monitor::timer_monitor(timer_hooks hooks)
    : hooks_(std::move(hooks)), started_us_(platform::clock().monotonic_us()) {}

void timer_monitor::run() {
  set_thread_name("timer");
  watchdog_.kick();
  while (running_.load()) {
    platform::sleep_ms(1000);
    watchdog_.kick();
    tick();
  }
  unregister_thread(false);
}

void timer_monitor::tick() {
  int n = ++n_;
  call(hooks_.report_held_lines);
  if (settings_now().wifi_access_point) {
    ++wifi_led_phase_;
    if (hooks_.set_wifi_led) hooks_.set_wifi_led(wifi_led_phase_ & 1);
  }
  if (n % 3 == 1) {
    check_video();
    check_audio();
  }
  if (n % 5 == 3) {
    update_cpu_usage();
    ++g4_poll_phase_;
    call(g4_poll_phase_ & 1 ? hooks_.g4_query_dial_state : hooks_.g4_query_signal);
    call(hooks_.network_apply);
    scheduled_restart_rule();
    call(hooks_.sap_tick);
    clock_jump_rule();
    call(hooks_.oled_tick);
  }
  if (n % 10 == 8) {
    call(hooks_.check_remserial);
    call(hooks_.check_frpc);
    raw_input_speed_rule();
  }
  if (n % 120 == 28) reachability_rule();
}

bool timer_monitor::video_online() { return hooks_.get_video_online ? hooks_.get_video_online() : video_online_; }

void timer_monitor::check_video() {
  const timer_settings settings = settings_now();
  const group_config& g = group_cfg();
  uint32_t fps = 0;
  int32_t frames = 0, audio = 0;
  stats_frame_rate(0, fps, frames, audio);
  // Without a "vcap" line in /proc/interrupts the frame count stands in.
  uint32_t count = uint32_t(frames);
  vcap_irq_count(count);
  int previous = last_irq_count_;
  last_irq_count_ = int(count);

  // The input monitor's thread changes signal_present at any time: one
  // reading decides both the no-signal request and the video state.
  bool signal = __atomic_load_n(&g.signal_present, __ATOMIC_RELAXED) != 0;
  if (!signal || settings.no_signal_forced) call(hooks_.set_no_signal);
  else call(hooks_.clear_no_signal);

  bool online = signal && int(count) != previous;
  video_online_ = online;
  if (hooks_.set_video_online) hooks_.set_video_online(online);

  if (video_online()) {
    offline_since_ = -1;
    return;
  }
  int64_t now = monotonic_seconds();
  if (offline_since_ < 0) {
    offline_since_ = now;
  } else if (now - offline_since_ >= 180 && settings.novideo_reboot && !reboot_requested()) {
    log_info("wait video >= 180s");
    reboot_system();
  }
}

void timer_monitor::check_audio() {
  const timer_settings settings = settings_now();
  int c = stats_audio_count(0);
  bool expected = !settings.video_only && (!hooks_.audio_expected || hooks_.audio_expected());
  if (!expected) {
    // No audio by configuration: nothing can stall.
    audio_stalled_since_ = -1;
    if (hooks_.set_audio_online) hooks_.set_audio_online(false);
  } else if (c == last_audio_count_) {
    int64_t now = monotonic_seconds();
    if (audio_stalled_since_ < 0) {
      audio_stalled_since_ = now;
    } else if (now - audio_stalled_since_ > 180 && settings.noaudio_reboot && !reboot_requested()) {
      log_info("wait audio > 180s");
      reboot_system();
    }
    if (hooks_.set_audio_online) hooks_.set_audio_online(false);
  } else {
    audio_stalled_since_ = -1;
    if (hooks_.set_audio_online) hooks_.set_audio_online(true);
  }
  last_audio_count_ = c;
}

void timer_monitor::scheduled_restart_rule() {
  const timer_settings settings = settings_now();
  if (!settings.schedule_restart) return;
  uint32_t m = minute_of_day();
  if (m > 1440 || m != settings.schedule_restart_minute) return;
  // A box that comes back within the restart minute must not go down again:
  // the rule waits until this process has run a whole minute.
  if (platform::clock().monotonic_us() - started_us_ < 60 * 1000000LL) return;
  if (reboot_requested()) return;
  reboot_system_delayed();
}

void timer_monitor::clock_jump_rule() {
  if (last_clock_ == 0) {
    last_clock_ = start_time();
    return;
  }
  uint32_t now = wall_seconds();
  uint32_t diff = now > last_clock_ ? now - last_clock_ : last_clock_ - now;
  if (diff > 1200) {
    mark_start_time();
    log_info("check_sys_run_time");
    call(hooks_.restart_streams);
  }
  last_clock_ = now;
}

void timer_monitor::raw_input_speed_rule() {
  if (hooks_.has_sdi_receiver && hooks_.has_sdi_receiver()) return;
  // Stalled means well below what stream 0 is set to deliver: half its
  // configured rate, and never more than 150 kbit/s, so a stream set below
  // 150 kbit/s that delivers its rate is left alone.
  uint32_t threshold = std::clamp<uint32_t>(settings_now().stream0_bitrate / 2, 1, 150);
  if (stream0_push_speed() >= threshold) {
    low_speed_count_ = 0;
    return;
  }
  if (++low_speed_count_ > 6) {
    low_speed_count_ = 0;
    log_info("check_raw0_speed");
    call(hooks_.restart_streams);
  }
}

void timer_monitor::reachability_rule() {
  const timer_settings settings = settings_now();
  bool any = false;
  for (int i = 0; i < 9; ++i) {
    if (!settings.rtmp_publish[i]) continue;
    any = true;
    if (hooks_.rtmp_state && hooks_.rtmp_state(i) != 0) {
      if (hooks_.reload_resolver) hooks_.reload_resolver();
      else ::res_init();
      call(hooks_.start_ping_status);
      return;
    }
  }
  if (any) call(hooks_.start_ping_status);
}

namespace {

// The process's timer thread. It runs until the process stops it; a process
// that returns from main without the stop (a test) stops and joins it before
// the clock, the log and the thread registry it uses are destroyed, which were
// all made before it.
struct timer_thread {
  std::mutex mutex;
  std::unique_ptr<timer_monitor> monitor;
  std::thread thread;
  void stop() {
    if (monitor) monitor->stop();
    if (thread.joinable()) thread.join();
  }
  ~timer_thread() { stop(); }
};

timer_thread& the_timer() {
  static timer_thread timer;
  return timer;
}

}  // namespace

void start_timer_monitor_with(timer_hooks hooks) {
  timer_thread& timer = the_timer();
  std::lock_guard<std::mutex> lock(timer.mutex);
  if (timer.monitor) return;
  timer.monitor = std::make_unique<timer_monitor>(std::move(hooks));
  timer.thread = std::thread([m = timer.monitor.get()] { m->run(); });
}

void stop_timer_monitor() {
  timer_thread& timer = the_timer();
  std::lock_guard<std::mutex> lock(timer.mutex);
  timer.stop();
}
