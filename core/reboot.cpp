// The two reboot operations every part of the system uses.
#include "core/reboot.h"

#include "core/log.h"
#include "platform/clock.h"
#include "platform/command_runner.h"

#include <atomic>

namespace {

std::atomic<bool> requested{false};

void reboot_with(const char* normal, const char* forced) {
  if (requested.exchange(true)) {
    log_info("reboot already requested");
    return;
  }
  for (const char* c : {"killall udhcpd", "killall hostapd", "killall wpa_supplicant", "rm /tmp/wlan0_dhcp_ip"})
    platform::run_command(c);
  platform::sleep_ms(200);
  platform::run_command("sync");
  platform::run_command("ls /");
  // The board's reboot program waits in the background; the forced one
  // follows in case the normal reboot hangs.
  platform::run_command(normal);
  platform::run_command(forced);
}

}  // namespace

void reboot_system() { reboot_with("reboot -d 2 &", "reboot -f -d 60 &"); }

void reboot_system_delayed() { reboot_with("reboot -d 6 &", "reboot -f -d 90 &"); }

bool reboot_requested() { return requested.load(); }

void reset_reboot_latch_for_tests() { requested = false; }
