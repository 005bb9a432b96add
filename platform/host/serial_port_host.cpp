// Host back end of the serial seam: the device lives under the root, where the
// emulated board links it to the pty of its fake device.
#include "platform/paths.h"
#include "platform/serial_port.h"

#include <fcntl.h>

namespace platform {

int serial_open(const std::string& box_path) {
  if (box_path.empty() || box_path[0] != '/') return -1;  // never a path of the machine
  return ::open(platform::box_path(box_path).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

}  // namespace platform
