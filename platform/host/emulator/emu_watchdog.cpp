// The emulated watchdog device: host back end of the watchdog port. It keeps
// the time-out the firmware sets, records every feed on the injectable clock,
// and notes an expiry where the real device would have reset the board.
#include "platform/watchdog.h"

#include "platform/clock.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace emu {
namespace {

struct watchdog_device {
  std::mutex mutex;
  bool present = true;
  int fd = -1;
  int timeout_s = 60;  // the driver's default until the firmware sets one
  uint64_t feeds = 0;
  int64_t last_feed_us = -1;
  bool expired = false;

  // Called with the mutex held: an expiry is noted once, when first seen.
  void check(int64_t now) {
    if (expired || last_feed_us < 0) return;
    if (now - last_feed_us > int64_t(timeout_s) * 1000000) {
      expired = true;
      note("watchdog expired: no feed for more than " + std::to_string(timeout_s) + " s");
    }
  }
};

watchdog_device& device() {
  static auto* d = new watchdog_device;
  return *d;
}

// The descriptor must be the one the device handed out.
bool ours(watchdog_device& d, int fd) {
  if (fd >= 0 && fd == d.fd) return true;
  errno = EBADF;
  return false;
}

}  // namespace

watchdog_report watchdog_state() {
  watchdog_device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  int64_t now = platform::clock().monotonic_us();
  d.check(now);
  watchdog_report r;
  r.present = d.present;
  r.open = d.fd >= 0;
  r.timeout_s = d.timeout_s;
  r.feeds = d.feeds;
  r.last_feed_age_ms = d.last_feed_us < 0 ? -1 : (now - d.last_feed_us) / 1000;
  r.expired = d.expired;
  return r;
}

void watchdog_set_present(bool present) {
  watchdog_device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.present = present;
}

void watchdog_reset() {
  watchdog_device& d = device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
  d.timeout_s = 60;
  d.feeds = 0;
  d.last_feed_us = -1;
  d.expired = false;
}

}  // namespace emu

namespace platform {

int watchdog_open() {
  emu::watchdog_device& d = emu::device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.present) {
    errno = ENOENT;
    return -1;
  }
  if (d.fd >= 0) {  // the device allows one opener
    errno = EBUSY;
    return -1;
  }
  // The node lives under the root like every box path; it holds nothing.
  std::string path = box_path("/dev/watchdog");
  make_parent_dirs(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  d.fd = fd;
  emu::note("watchdog opened");
  return fd;
}

int watchdog_get_timeout(int fd, int& seconds) {
  emu::watchdog_device& d = emu::device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!emu::ours(d, fd)) return -1;
  seconds = d.timeout_s;
  return 0;
}

int watchdog_set_timeout(int fd, int& seconds) {
  emu::watchdog_device& d = emu::device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!emu::ours(d, fd)) return -1;
  if (seconds < 1 || seconds > 255) {  // the SoC timer's range
    errno = EINVAL;
    return -1;
  }
  d.timeout_s = seconds;
  emu::note("watchdog timeout " + std::to_string(seconds) + " s");
  return 0;
}

int watchdog_keepalive(int fd) {
  emu::watchdog_device& d = emu::device();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!emu::ours(d, fd)) return -1;
  int64_t now = platform::clock().monotonic_us();
  d.check(now);
  d.last_feed_us = now;
  ++d.feeds;
  return 0;
}

}  // namespace platform
