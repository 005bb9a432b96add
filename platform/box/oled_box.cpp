// Board back end of the OLED displays: the character driver, one ioctl per line.
#include "platform/oled.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

int oled_open(const std::string& device) { return ::open(device.c_str(), O_RDWR | O_CLOEXEC); }

int oled_write_line(int fd, unsigned long request, const char (&line)[16]) {
  return ::ioctl(fd, request, line);
}

void oled_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
