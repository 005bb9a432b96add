// Host back end of the OLED displays: the emulated panel's files under the root.
#include "platform/host/emulator/emu_panel.h"
#include "platform/oled.h"

namespace platform {

int oled_open(const std::string& device) { return emu::oled_device_open(device); }

int oled_write_line(int fd, unsigned long request, const char (&line)[16]) {
  return emu::oled_device_write(fd, request, line);
}

void oled_close(int fd) { emu::oled_device_close(fd); }

}  // namespace platform
