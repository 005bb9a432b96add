// Time zone, NTP client, host name and mDNS.
#include "device/time_names.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/text_util.h"
#include "core/validate.h"
#include "platform/command_runner.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// TZ is in the environment before main, while the process has one thread:
// a later change then only replaces its value and never grows the
// environment under threads that read it (getenv takes no lock).
const bool tz_present = [] {
  ::setenv("TZ", "UTC0", 0);
  return true;
}();

}  // namespace

void apply_time_zone() {
  int32_t n = box_cfg().time_zone;
  std::string tz = n >= 0 ? "UTC-" + std::to_string(n) : "UTC+" + std::to_string(-int64_t(n));
  tz += ":00";
  // The only writer of TZ. The C library reads it once unless told again:
  // tzset makes every later localtime_r (log stamps, status, OSD, record
  // names, ONVIF, the scheduled restart) follow the change at once.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  (void)tz_present;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  log_time_zone_changed();
}

void kill_ntpd() {
  std::string out;
  read_command_output("ps | grep 'ntpd' | grep -v 'grep'", out);
  std::string shown = out;
  for (char& c : shown)
    if (c == '\n' || c == '\r') c = ' ';  // the log keeps one line per message
  log_debug("ps_result: %s", shown.c_str());
  if (out.size() <= 20) return;
  size_t start = 0;
  while (start < out.size() && std::isspace(static_cast<unsigned char>(out[start]))) ++start;
  int pid = std::atoi(out.c_str() + start);
  if (pid <= 0) return;
  std::string command = "kill -9 " + std::to_string(pid);
  log_debug("%s", command.c_str());
  platform::run_command(command);
}

void start_ntp() {
  if (!box_cfg().ntp_enable) return;
  std::string server = config_text(box_cfg().ntp_server);
  if (!is_valid_host(server)) return;
  kill_ntpd();
  platform::run_command("ntpd -p " + server + " &");
}

void apply_hostname_and_mdns() {
  // Only letters, digits and single '-' reach the command line.
  std::string name = sanitize_hostname(config_text(box_cfg().hostname));
  if (name.empty()) {
    log_error("%s", "host name is empty after sanitising, not set");
  } else {
    std::string command = "hostname " + name;
    log_info("%s", command.c_str());
    platform::run_command(command);
  }
  if (box_cfg().mdns_enable) {
    platform::run_command("/tmp/dbus/bin/dbus-daemon --system");
    platform::run_command("/tmp/avahi/sbin/avahi-daemon &");
  }
}
