// The emulated front panel: the two OLED text displays as files under the
// root ($ENCODERD_ROOT/dev/oled12832 and /dev/oled12864, 16 bytes per text
// line, the current screen), plus a journal of every line the firmware wrote.
#pragma once
#include <string>
#include <vector>

namespace emu {

// ---- the driver side (platform/oled.h in host mode) ----------------------
int oled_device_open(const std::string& device);
int oled_device_write(int fd, unsigned long request, const char (&line)[16]);
void oled_device_close(int fd);

// ---- what a person or a test looks at --------------------------------------
struct oled_line_write {
  std::string device;  // "/dev/oled12864"
  int line = 0;        // 1 to 4
  std::string text;    // the buffer up to its first zero byte
};
std::vector<oled_line_write> oled_writes();
void clear_oled_writes();
// The lines a display shows now (2 or 4 of them).
std::vector<std::string> oled_screen(const std::string& device);
// Lines per page of a display device; 0 for a device the panel does not have.
int oled_lines(const std::string& device);

// A board without a display: opening its device fails (both are fitted by
// default).
void set_oled_fitted(const std::string& device, bool fitted);
// Forgets the journal, the screens and the fitted switches (tests).
void panel_reset();

// The "oled" control command.
void install_panel();

}  // namespace emu
