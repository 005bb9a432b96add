// Board back end of the watchdog port: the kernel's watchdog ioctls.
#include "platform/watchdog.h"

#include "platform/paths.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>

namespace platform {

int watchdog_open() { return ::open(box_path("/dev/watchdog").c_str(), O_WRONLY | O_CLOEXEC); }

int watchdog_get_timeout(int fd, int& seconds) { return ::ioctl(fd, WDIOC_GETTIMEOUT, &seconds); }

int watchdog_set_timeout(int fd, int& seconds) { return ::ioctl(fd, WDIOC_SETTIMEOUT, &seconds); }

int watchdog_keepalive(int fd) {
  int dummy = 0;
  return ::ioctl(fd, WDIOC_KEEPALIVE, &dummy);
}

}  // namespace platform
