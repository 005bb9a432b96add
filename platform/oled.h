// The front panel's OLED text displays: one character device per display,
// written one text line at a time.
#pragma once
#include <string>

namespace platform {

// Opens a display device ("/dev/oled12864") read-write; -1 when the box has
// no such display.
int oled_open(const std::string& device);

// Writes one text line: request 16 + line index (16 to 19), a 16-byte buffer
// holding the line's first 16 characters padded with zero bytes. Returns the
// driver's result (negative on failure).
int oled_write_line(int fd, unsigned long request, const char (&line)[16]);

void oled_close(int fd);

}  // namespace platform
