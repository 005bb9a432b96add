// Serial devices of the box ("/dev/ttyUSB0", "/dev/ttyAMA2", ...).
//
// On the board the device node itself is opened. In host mode the box path
// is mapped under the root, where the emulated board keeps a link to the pty
// of its fake device, so nothing of the machine's own serial lines is touched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Opens a serial device by its box path for reading and writing, without
// making it the controlling terminal. -1 when it cannot be opened.
int serial_open(const std::string& box_path);

// Waits at most timeout_ms (real time) for one byte. 1: a byte was read;
// 0: nothing arrived in time; -1: the device failed or hung up (an unplugged
// modem), which the caller must not retry at once.
int serial_read_byte(int fd, uint8_t& byte, int timeout_ms);

// One write call; the count written, -1 on failure.
long serial_write(int fd, const void* data, size_t length);

void serial_close(int fd);

}  // namespace platform
