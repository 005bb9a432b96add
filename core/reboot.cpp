// The two reboot operations every part of the system uses, and the rule that
// an exit wins over them.
#include "core/reboot.h"

#include "core/log.h"
#include "platform/clock.h"
#include "platform/command_runner.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace {

std::atomic<bool> requested{false};

// Held while an exit is taken and while a reboot comes back, so one of the
// two happens whole before the other looks.
std::mutex& gate() {
  static auto* m = new std::mutex;  // never destroyed: a reboot may come back during exit
  return *m;
}
std::atomic<bool> ending{false};
// Set and read under the gate.
exit_signal_taker& signal_taker() {
  static auto* t = new exit_signal_taker;
  return *t;
}

void reboot_with(const char* normal, const char* forced) {
  if (reboots_ended()) {
    log_info("reboot not requested: the process is ending");
    return;
  }
  if (requested.exchange(true)) {
    log_info("reboot already requested");
    return;
  }
  for (const char* c : {"killall udhcpd", "killall hostapd", "killall wpa_supplicant", "rm /tmp/wlan0_dhcp_ip"})
    platform::run_command(c);
  platform::sleep_ms(200);
  platform::run_command("sync");
  platform::run_command("ls /");
  // The board's reboot programs cannot be called back once started: they
  // start under the lock an exit is taken under, and only while none has
  // been taken, so an exit either comes first and no reboot starts, or waits
  // until both have started.
  std::lock_guard<std::mutex> hold(gate());
  if (ending) {
    log_info("reboot not started: the process is ending");
    return;
  }
  // The normal reboot waits in the background; the forced one follows in
  // case it hangs.
  platform::run_command(normal);
  platform::run_command(forced);
}

}  // namespace

void reboot_system() { reboot_with("reboot -d 2 &", "reboot -f -d 60 &"); }

void reboot_system_delayed() { reboot_with("reboot -d 6 &", "reboot -f -d 90 &"); }

bool reboot_requested() { return requested.load(); }

#ifdef ENCODERD_TEST_SEAMS
void reset_reboot_latch_for_tests() {
  requested = false;
  ending = false;
}
#endif

bool end_reboots_if(const std::function<bool()>& take_exit) {
  std::lock_guard<std::mutex> hold(gate());
  if (!take_exit()) return false;
  ending = true;
  return true;
}

void end_reboots() {
  end_reboots_if([] { return true; });
}

bool reboots_ended() { return ending.load(); }

void complete_reboot(const std::function<void()>& come_back) {
  std::lock_guard<std::mutex> hold(gate());
  if (ending) return;
  const exit_signal_taker& taker = signal_taker();
  if (!taker.hold) {
    come_back();
    return;
  }
  if (taker.hold())
    ending = true;
  else
    come_back();
  taker.release();
}

void set_exit_signal_taker(exit_signal_taker taker) {
  std::lock_guard<std::mutex> hold(gate());
  signal_taker() = std::move(taker);
}
