// Box back end of the serial seam: the device node itself.
#include "platform/serial_port.h"

#include <fcntl.h>

namespace platform {

int serial_open(const std::string& box_path) { return ::open(box_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

}  // namespace platform
