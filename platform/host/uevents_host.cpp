// Host back end of the hot-plug notifications: the emulated kernel sends the
// same texts over a Unix datagram socket under the root.
#include "platform/uevents.h"

#include "platform/host/emulator/emu_disk.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

int uevents_open(const char** failed_step) {
  emu::install_disk();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failed_step = "create";
    return -1;
  }
  std::string path = emu::uevent_socket_path();
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    *failed_step = "bind";
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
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
  sockaddr_un from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return -1;
  // Only the emulated kernel's socket speaks for the kernel.
  std::string sender = emu::uevent_sender_path();
  if (len <= offsetof(sockaddr_un, sun_path) || sender != from.sun_path) return 0;
  return n;
}

void uevents_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
