// Byte reads and writes on an open serial device, the same on box and host.
#include "platform/serial_port.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace platform {

int serial_read_byte(int fd, uint8_t& byte, int timeout_ms) {
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  if (p.revents & POLLIN) {
    ssize_t r = ::read(fd, &byte, 1);
    if (r == 1) return 1;
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    return -1;  // end of file or an error: the line is gone
  }
  return -1;  // POLLHUP, POLLERR or POLLNVAL without data
}

long serial_write(int fd, const void* data, size_t length) {
  if (fd < 0) return -1;
  ssize_t n;
  do n = ::write(fd, data, length);
  while (n < 0 && errno == EINTR);
  return long(n);
}

void serial_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
