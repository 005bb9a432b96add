// Serial devices of the emulated board: a pty pair per device, its slave
// linked at the device's box path under the root ("$ENCODERD_ROOT/dev/ttyUSB0"),
// where the firmware's serial seam opens it. The emulator keeps the master
// (its end of the line) and a slave descriptor of its own, so the master never
// sees a hang-up while the firmware has the port closed.
#pragma once
#include <string>

namespace emu {

struct serial_device {
  std::string box_path;  // "/dev/ttyUSB0"
  int master = -1;
  int slave_hold = -1;
};

// Makes the pty pair (raw line settings) and the link; false with err.
bool serial_device_create(const std::string& box_path, serial_device& out, std::string& err);
// Removes the link and closes both ends: the firmware's port hangs up, as a
// device does when it is unplugged.
void serial_device_remove(serial_device& device);
// Removes a link an earlier run left at the box path (it may point at a pty
// another program now holds); a plain file there stays.
void serial_device_clear_stale(const std::string& box_path);

}  // namespace emu
