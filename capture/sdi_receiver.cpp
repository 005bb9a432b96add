// Whether the board carries the SDI receiver: the kernel log names its chip.
#include "capture/input_monitor.h"

#include "core/log.h"
#include "platform/command_runner.h"

#include <mutex>

bool has_sdi_receiver() {
  static std::once_flag once;
  static bool sdi = false;
  std::call_once(once, [] {
    std::string out;
    platform::run_command_output("dmesg | grep 'gs2971a chip found!' | grep -v 'grep'", out);
    log_debug("%s", out.c_str());
    sdi = out.size() > 10;
  });
  return sdi;
}
