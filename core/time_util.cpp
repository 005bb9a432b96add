// Time texts and the clock commands.
#include "core/time_util.h"

#include "core/log.h"
#include "platform/clock.h"
#include "platform/command_runner.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {
// Reads the wall clock, formats times and runs the commands that set the clock. mark_start_time
// stores the current second in start_seconds, and the uptime functions subtract it from the
// present time. It therefore has to run before them, and again after a large clock step, as
// timer_monitor::clock_jump_rule does.
std::atomic<int64_t> start_seconds{0};
char uptime_text[128];

time_t now_seconds() { return time_t(platform::realtime_ms() / 1000); }
}  // namespace

uint64_t now_ms() { return uint64_t(platform::clock().realtime_us() / 1000); }
uint64_t now_us() { return uint64_t(platform::clock().realtime_us()); }

int64_t mark_start_time() {
  int64_t now = now_seconds();
  start_seconds = now;
  return now;
}

uint32_t start_time() { return uint32_t(start_seconds.load()); }

uint32_t uptime_seconds() { return uint32_t(now_seconds() - start_seconds.load()); }

const char* uptime_string() {
  time_t d = now_seconds() - time_t(start_seconds.load());
  struct tm t;
  if (!gmtime_r(&d, &t)) {
    std::snprintf(uptime_text, sizeof uptime_text, "0000-00-00 00:00:00");
  } else {
    // The elapsed seconds are broken down as a date from 1970, so the epoch's year, month and day
    // are taken off: 90061 seconds give "0000-00-01 01:01:01".
    std::snprintf(uptime_text, sizeof uptime_text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year - 70, t.tm_mon,
                  t.tm_mday - 1, t.tm_hour, t.tm_min, t.tm_sec);
  }
  return uptime_text;
}

std::string local_time_string() {
  time_t now = now_seconds();
  struct tm t;
  char text[64] = "0000-00-00 00:00:00";
  if (localtime_r(&now, &t))
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

uint32_t minute_of_day() {
  time_t now = now_seconds();
  struct tm t;
  if (!localtime_r(&now, &t)) return 0xffffffffu;
  int year = t.tm_year + 1900;
  // Months count from 0, so a clock before June 2018 is taken as not set. The value returned
  // exceeds 1440, which the scheduled restart rejects.
  if (year < 2018 || (year == 2018 && t.tm_mon < 5)) return 0xffffffffu;
  return uint32_t(t.tm_hour * 60 + t.tm_min);
}

void init_system_clock() {
  const char* fixed = "date -s 2022.03.22-22:22:22";
  log_info("%s", fixed);
  // The fixed date goes first; the hardware clock's time then replaces it, and if that command
  // fails the fixed date stays.
  platform::run_command(fixed);
  platform::run_command("hwclock -s --utc");
}

void set_system_date(int year, int month, int day, int hour, int minute, int second) {
  // Years 0 to 2017 are ignored without a command.
  if (unsigned(year) <= 2017) return;
  char command[96];
  std::snprintf(command, sizeof command, "date -s %04d.%02d.%02d-%02d:%02d:%02d", year, month, day, hour, minute,
                second);
  log_info("%s", command);
  platform::run_command(command);
}

void set_system_time(uint32_t seconds) {
  time_t t = time_t(seconds);
  struct tm local;
  // The date command takes local time, hence the local breakdown.
  if (localtime_r(&t, &local))
    set_system_date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec);
  // Copies the system clock to the hardware clock, so it must follow the date command or the old
  // time would be stored.
  platform::run_command("hwclock -w --utc");
}

bool settable_system_time(uint32_t seconds) {
  if (seconds > uint32_t(INT32_MAX)) return false;
  time_t t = time_t(seconds);
  struct tm local;
  // The year limit also refuses the January 2038 days that still fit in 32 bits.
  return localtime_r(&t, &local) && local.tm_year + 1900 > 2017 && local.tm_year + 1900 <= 2037;
}
