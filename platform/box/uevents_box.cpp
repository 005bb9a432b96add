// Board back end of the hot-plug notifications: the kernel's kobject-uevent
// netlink socket.
#include "platform/uevents.h"

#include <cstdint>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int uevents_open(const char** failed_step) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    *failed_step = "create";
    return -1;
  }
  int size = 16 * 1024 * 1024;  // a burst of notifications at plug-in must not overflow it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = uint32_t(::getpid());
  addr.nl_groups = 1;  // the kernel's own broadcasts
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    *failed_step = "bind";
    return -1;
  }
  return fd;
}

ssize_t uevents_receive(int fd, void* buffer, size_t size, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return r;
  sockaddr_nl from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return -1;
  if (len < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return 0;
  return n;
}

void uevents_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
