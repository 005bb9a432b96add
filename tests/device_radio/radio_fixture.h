// A host root with the emulated board's network and fake modem, a default
// configuration, and the serial slots, modem state and Wi-Fi supervisor
// brought back to their start for each test.
#pragma once
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/config/device_facts.h"
#include "core/file_util.h"
#include "device/device_services.h"
#include "device/net/lease_tracker.h"
#include "device/net/wifi_status.h"
#include "device/net/wired_network.h"
#include "device/radio/g4_modem.h"
#include "device/radio/serial_ports.h"
#include "device/radio/wifi_mode.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_modem.h"
#include "platform/host/emulator/emu_net.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A clock whose sleeps wait until the test lets them go, one at a time, so a
// thread's pauses can be read and stepped exactly.
class step_clock : public platform::clock_source {
 public:
  int64_t monotonic_us() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return mono_;
  }
  int64_t realtime_us() override { return 1700000000LL * 1000000 + monotonic_us(); }
  void sleep_us(int64_t us) override {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_.push_back(us);
    moved_.notify_all();
    size_t ticket = ++asked_;
    moved_.wait(lock, [&] { return released_ >= ticket; });
    mono_ += us;
  }
  // The next sleep a thread asks for, in ms; -1 when none comes within 5 s.
  int64_t next_sleep_ms() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!moved_.wait_for(lock, std::chrono::seconds(5), [&] { return !pending_.empty(); })) return -1;
    return pending_.front() / 1000;
  }
  // Lets the oldest waiting sleep end.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return;
    pending_.erase(pending_.begin());
    ++released_;
    moved_.notify_all();
  }
  bool sleeping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::vector<int64_t> pending_;
  size_t asked_ = 0, released_ = 0;
  int64_t mono_ = 0;
};

class radio_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::reset_net_interfaces();
    emu::clear_emulated_processes();
    emu::modem_unplug();
    emu::modem_clear_commands();
    emu::modem_set_traffic(0, 0);
    reset_config_device_facts();
    box_cfg().device_number = 0;
    config_set_defaults();
    reset_lease_tracker();
    clear_wifi_scan_cache();
    tty_close_all();
    tty_cmd_learning_reset();
    g4_reset();
    wifi_mode_reset();
    platform::clear_command_journal();
  }
  void TearDown() override {
    stop_supervisor();
    platform::set_clock(nullptr);
    tty_close_all();
    emu::modem_unplug();
    g4_reset();
    emu::reset_net_interfaces();
    emu::clear_emulated_processes();
    host_fixture::TearDown();
  }

  // Ends the Wi-Fi supervisor, letting its pauses go when the step clock runs.
  void stop_supervisor() {
    bool done = false;
    std::mutex m;
    std::thread stopper([&] {
      route_check_stop();
      std::lock_guard<std::mutex> lock(m);
      done = true;
    });
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (done) break;
      }
      clock_.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stopper.join();
  }

  // Journaled commands whose text starts with one of the prefixes.
  std::vector<std::string> commands(const std::vector<std::string>& prefixes) const {
    return commands_starting(prefixes);
  }

  void emulate(const std::string& words) {
    std::string reply = emu::control("net set " + words);
    ASSERT_EQ(reply.compare(0, 3, "ok "), 0) << reply;
  }

  // Waits up to timeout_ms of real time for a condition the threads make true.
  static bool eventually(const std::function<bool()>& condition, int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  step_clock clock_;
};
