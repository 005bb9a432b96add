// The hardware watchdog: opened once, 30-second time-out, one keep-alive per kick.
#include "core/watchdog.h"

#include "core/config/config.h"
#include "core/log.h"
#include "platform/watchdog.h"

// Feeds the hardware watchdog while the setting allows it. The first such kick runs open_device,
// which marks the try before opening, so after a failure fd_ stays -1 and later kicks send
// nothing.
void hw_watchdog::open_device() {
  tried_ = true;
  int fd = platform::watchdog_open();
  if (fd < 0) {
    log_error("open watchdog failed.");
    return;
  }
  fd_ = fd;
  int timeout = 0;
  platform::watchdog_get_timeout(fd_, timeout);
  log_info("The timeout was is %d seconds", timeout);
  timeout = 30;
  platform::watchdog_set_timeout(fd_, timeout);
  log_info("The timeout was set to %d seconds", timeout);
  // Read back because a driver may settle on another time-out than the one asked for.
  platform::watchdog_get_timeout(fd_, timeout);
  log_info("The timeout was is %d seconds", timeout);
  platform::watchdog_keepalive(fd_);
}

void hw_watchdog::kick() {
  if (box_cfg().wdt_enable == 0) return;
  if (!tried_) open_device();
  if (fd_ >= 0) platform::watchdog_keepalive(fd_);
}
