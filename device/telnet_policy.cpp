// Whether the telnet server runs: always, never, or only while the wired
// address is not a public one.
#include "core/config/config.h"
#include "core/config/device_facts.h"
#include "device/device_services.h"
#include "device/net/if_queries.h"
#include "platform/command_runner.h"

void apply_telnetd() {
  uint32_t mode = box_cfg().telnetd_enable;
  bool run = mode == 2 || (mode == 1 && !is_public_ipv4(get_eth0_ip()));
  platform::run_command(run ? "telnetd &" : "killall telnetd");
}
