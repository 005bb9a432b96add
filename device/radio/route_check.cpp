// The Wi-Fi station's supervisor thread "route_check": scans, checks the
// association and applies the joined network's profile.
#include "core/config/config.h"
#include "core/thread_registry.h"
#include "device/net/wifi_status.h"
#include "device/radio/wifi_mode.h"
#include "device/radio/wifi_state.h"
#include "platform/clock.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::mutex state_mutex;  // cached SSID, reapply flag, thread handle
std::string cached_ssid;
bool reapply = false;
// Never destroyed: the thread runs for the life of the process.
std::thread& supervisor = *new std::thread;
std::atomic<bool> running{false};
std::atomic<bool> stop_requested{false};
std::atomic<int> passes{0};

// The first passes after a start, a switch to station mode or a reset come
// quickly; later ones every two minutes.
constexpr int quick_passes = 3;

bool pause_s(int seconds) {
  platform::sleep_ms(int64_t(seconds) * 1000);
  return !stop_requested;
}

}  // namespace

void wifi_state_forget_ssid() {
  std::lock_guard<std::mutex> lock(state_mutex);
  cached_ssid.clear();
}

void wifi_state_request_reapply() {
  std::lock_guard<std::mutex> lock(state_mutex);
  reapply = true;
}

bool wifi_state_needs_apply(const std::string& ssid) {
  std::lock_guard<std::mutex> lock(state_mutex);
  return ssid != cached_ssid || reapply;
}

void wifi_state_applied(const std::string& ssid) {
  std::lock_guard<std::mutex> lock(state_mutex);
  cached_ssid = ssid;
  reapply = false;
}

void route_check() {
  set_thread_name("route_check");
  for (;;) {
    if (!pause_s(1)) break;
    bool stopped = false;
    while (box_cfg().wifi_ap_mode) {
      wifi_state_forget_ssid();
      passes = 0;
      if (!pause_s(1)) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    wifi_scan();
    if (!pause_s(8)) break;
    wifi_scan_results();
    wifi_check_ssid();
    int before = passes++;
    int pauses = before >= quick_passes ? 24 : 1;
    for (int i = 0; i < pauses && !stopped; ++i) stopped = !pause_s(5);
    if (stopped) break;
  }
  unregister_thread(false);
  running = false;
}

void start_route_check_once() {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (running) return;
  if (supervisor.joinable()) supervisor.join();  // one that was stopped (tests)
  stop_requested = false;
  running = true;
  supervisor = std::thread(route_check);
}

void route_check_reset() { passes = 0; }
bool route_check_running() { return running; }
int route_check_passes() { return passes; }

void route_check_stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    stop_requested = true;
    t = std::move(supervisor);
  }
  if (t.joinable()) t.join();
}

void wifi_mode_reset() {
  std::lock_guard<std::mutex> lock(state_mutex);
  cached_ssid.clear();
  reapply = false;
  passes = 0;
}
