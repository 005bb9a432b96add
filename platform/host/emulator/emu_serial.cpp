// Pty pairs standing in for the board's serial devices.
#include "platform/host/emulator/emu_serial.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace emu {

bool serial_device_create(const std::string& box_path, serial_device& out, std::string& err) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    err = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    err = std::string("pty set-up: ") + std::strerror(errno);
    ::close(master);
    return false;
  }
  int hold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (hold < 0) {
    err = std::string("open ") + name + ": " + std::strerror(errno);
    ::close(master);
    return false;
  }
  // A fresh line echoes and translates; the device end is raw until the
  // firmware sets it up.
  termios t;
  // Terminal settings belong to the line, not to the descriptor, so a later open through the link
  // finds it raw.
  if (::tcgetattr(hold, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(hold, TCSANOW, &t);
  }
  std::string link = platform::box_path(box_path);
  platform::make_parent_dirs(link);
  ::unlink(link.c_str());
  // symlink fails if the name exists, hence the unlink before it; that call's result is ignored
  // because usually nothing is there.
  if (::symlink(name, link.c_str()) != 0) {
    err = "link " + link + ": " + std::strerror(errno);
    ::close(hold);
    ::close(master);
    return false;
  }
  // Filled in only on success, so a failed call leaves the caller's device as it was.
  out.box_path = box_path;
  out.master = master;
  out.slave_hold = hold;
  return true;
}

void serial_device_remove(serial_device& device) {
  // The link goes first, so no new open can reach the pty through it while its ends are closing.
  if (!device.box_path.empty()) serial_device_clear_stale(device.box_path);
  if (device.slave_hold >= 0) ::close(device.slave_hold);
  if (device.master >= 0) ::close(device.master);
  // The empty path and -1 descriptors make a second removal do nothing.
  device = serial_device{};
}

void serial_device_clear_stale(const std::string& box_path) {
  std::string link = platform::box_path(box_path);
  struct stat st;
  // lstat examines the link itself; stat would follow it and miss one whose pty is gone.
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
}

}  // namespace emu
