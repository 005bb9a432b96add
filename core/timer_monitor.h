// The one-second supervision thread "timer": watchdog feeding, video and
// audio presence with their reboot rules, the no-signal request, the raw-input
// speed rule, the scheduled restart, the clock-jump rule and the periodic work
// of the device services.
#pragma once
#include "core/watchdog.h"

#include <atomic>
#include <cstdint>
#include <functional>

// What the timer thread calls in the layers above core. Start-up fills them;
// a hook left empty does nothing (a query answers as noted).
struct timer_hooks {
  // Capture and encoding.
  std::function<void()> set_no_signal;
  std::function<void()> clear_no_signal;
  std::function<void()> restart_streams;
  std::function<bool()> has_sdi_receiver;  // empty: false
  // Whether this cycle encodes audio at all (empty: true); audio switched
  // off by configuration never counts as stalled.
  std::function<bool()> audio_expected;
  // Outputs: 0 while a stream's RTMP push delivers (empty: 0).
  std::function<int(int stream)> rtmp_state;
  // Device services. Without set/get_video_online the monitor keeps the
  // flag itself.
  std::function<void(bool)> set_video_online;
  std::function<bool()> get_video_online;
  std::function<void(bool)> set_audio_online;
  std::function<void(int)> set_wifi_led;
  std::function<void()> g4_query_dial_state;
  std::function<void()> g4_query_signal;
  std::function<void()> network_apply;
  std::function<void()> sap_tick;
  std::function<void()> oled_tick;
  std::function<void()> check_remserial;
  std::function<void()> check_frpc;
  std::function<void()> start_ping_status;
  std::function<void()> reload_resolver;  // empty: res_init
  // Every second: rate-limited log lines whose counts are held.
  std::function<void()> report_held_lines;
};

class timer_monitor {
 public:
  explicit timer_monitor(timer_hooks hooks);

  // The thread body: feed the watchdog, then every second feed it again and
  // run tick(). Returns once stop() was called.
  void run();
  void stop() { running_ = false; }

  // One wake-up after the one-second sleep: n += 1 and the rules due at n.
  void tick();
  int ticks() const { return n_.load(); }

  // The rules, as tick() runs them; public for the tick tables of the tests.
  void check_video();
  void check_audio();
  void scheduled_restart_rule();
  void clock_jump_rule();
  void raw_input_speed_rule();
  void reachability_rule();

  hw_watchdog& watchdog() { return watchdog_; }

 private:
  bool video_online();
  void call(const std::function<void()>& hook) {
    if (hook) hook();
  }

  timer_hooks hooks_;
  hw_watchdog watchdog_;
  std::atomic<bool> running_{true};
  std::atomic<int> n_{0};
  int64_t started_us_;  // monotonic: when this monitor started
  int last_audio_count_ = 0;
  int64_t audio_stalled_since_ = -1;  // monotonic seconds, -1: not stalled
  uint32_t last_clock_ = 0;
  int last_irq_count_ = 0;
  int64_t offline_since_ = -1;  // monotonic seconds, -1: video online
  bool video_online_ = false;
  int wifi_led_phase_ = 0;
  int g4_poll_phase_ = 0;
  int low_speed_count_ = 0;
};

// Starts the process's timer thread once with these hooks.
void start_timer_monitor_with(timer_hooks hooks);
// The end of the process: stops the timer thread and joins it.
void stop_timer_monitor();
