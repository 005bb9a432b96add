// Log lines: "YYYY-mm-dd HH:MM:SS [info ] message", one flushed write per line.
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {
std::mutex log_mutex;
std::atomic<int> log_threshold{1};
std::atomic<unsigned> zone_serial{0};  // counts the time zone's changes

const char* level_tag(int level) {
  switch (level) {
    case 0: return "[error]";
    case 1: return "[info ]";
    case 2: return "[debug]";
    default: return "[?????]";
  }
}

// The time stamp of now, formatted once per second (and zone) on each thread.
const char* time_stamp() {
  thread_local time_t formatted_at = -1;
  thread_local unsigned formatted_zone = 0;
  thread_local char stamp[32] = "";
  time_t now = std::time(nullptr);
  unsigned zone = zone_serial.load(std::memory_order_acquire);
  if (now != formatted_at || zone != formatted_zone) {
    formatted_at = now;
    formatted_zone = zone;
    struct tm local;
    if (!localtime_r(&now, &local) || !std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local)) stamp[0] = 0;
  }
  return stamp;
}
}  // namespace

int log_get_threshold() { return log_threshold.load(std::memory_order_relaxed); }

void log_set_threshold(int level) { log_threshold.store(level, std::memory_order_relaxed); }

void log_time_zone_changed() { zone_serial.fetch_add(1, std::memory_order_release); }

void log_write(int level, const char* format, va_list args) {
  if (level > log_get_threshold()) return;

  // Build the whole line first so it reaches stdout in one write; on the
  // stack when it fits, as almost every line does.
  char small[640];
  const char* stamp = time_stamp();
  const char* tag = level_tag(level);
  size_t stamp_len = std::strlen(stamp), tag_len = std::strlen(tag);
  size_t prefix = stamp_len + 1 + tag_len + 1;
  std::memcpy(small, stamp, stamp_len);
  small[stamp_len] = ' ';
  std::memcpy(small + stamp_len + 1, tag, tag_len);
  small[prefix - 1] = ' ';
  size_t flen = std::strlen(format);
  bool add_newline = flen == 0 || format[flen - 1] != '\n';
  // Room for the message and the line end.
  const size_t room = sizeof small - prefix - 1;
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small + prefix, room, format, copy);
  va_end(copy);
  size_t message = n > 0 ? size_t(n) : 0;
  char* line = small;
  std::string big;
  if (message >= room) {
    big.resize(prefix + message + 2);
    std::memcpy(&big[0], small, prefix);
    std::vsnprintf(&big[prefix], message + 1, format, args);
    line = &big[0];
  }
  size_t size = prefix + message;
  if (add_newline) line[size++] = '\n';

  std::lock_guard<std::mutex> lock(log_mutex);
  std::fwrite(line, 1, size, stdout);
  std::fflush(stdout);
}

#define LOG_FORWARD(level)        \
  va_list args;                   \
  va_start(args, format);         \
  log_write(level, format, args); \
  va_end(args)

void log_error(const char* format, ...) { LOG_FORWARD(0); }
void log_info(const char* format, ...) { LOG_FORWARD(1); }
void log_debug(const char* format, ...) { LOG_FORWARD(2); }
