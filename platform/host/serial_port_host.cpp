// Host back end of the serial seam: the device lives under the root, where the
// emulated board links it to the pty of its fake device.
#include "platform/paths.h"
#include "platform/serial_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {
namespace {

// Unix98 pty slaves use these major numbers; any other character device is
// one of the machine's own lines, which host mode never opens.
bool is_pty_slave(const struct stat& st) {
  unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

}  // namespace

int serial_open(const std::string& box_path) {
  if (box_path.empty() || box_path[0] != '/') return -1;
  int fd = ::open(platform::box_path(box_path).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || (S_ISCHR(st.st_mode) && !is_pty_slave(st)) || S_ISBLK(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform
