// Record button (GPIO 51, low while pressed) and record LED (GPIO 50, driven
// low to light it).
#include "outputs/record/record_panel.h"

#include "core/file_util.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {
std::atomic<int> led_state{0};
}

// Polled 20 times a second by the recorder's writer: one open, pread and
// close each time, no stream object. The file is opened afresh every time
// because the value file may be replaced under the same name.
int record_button_pressed() {
  const std::string path = platform::box_path("/sys/class/gpio/gpio51/value");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[16];
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text) return 0;
  return value == 0 ? 1 : 0;
}

void update_record_led(int on) {
  on = on ? 1 : 0;
  if (led_state.exchange(on) == on) return;
  platform::run_command(on ? "/usr/local/bin/amba_debug -g 50 -d 0x0" : "/usr/local/bin/amba_debug -g 50 -d 0x1");
}

void reset_record_led() { led_state = 0; }
