// Board back end of the input-format messages: the driver's netlink socket.
#include "platform/input_events.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

int input_events_open(const char** failed_step) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 21);
  if (fd < 0) {
    *failed_step = "create";
    return -1;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = 16;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    *failed_step = "bind";
    return -1;
  }
  timeval wait{0, receive_wait_ms * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

ssize_t input_events_receive(int fd, void* buffer, size_t size) {
  sockaddr_nl from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return -1;
  // Only the kernel (port id 0) speaks for the driver.
  if (len < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return 0;
  return n;
}

void input_events_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
