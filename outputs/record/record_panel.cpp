// Record button (GPIO 51, low while pressed) and record LED (GPIO 50, driven
// low to light it).
#include "outputs/record/record_panel.h"

#include "core/file_util.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {
std::atomic<int> led_state{0};

// The button's value file stays open between polls: a GPIO value file gives
// the line's level at offset 0 on every read, so each poll is one fstat and
// one pread instead of a path walk, an open and a close 20 times a second.
// The file is opened again when the path changes (a test points the root
// elsewhere), when it has been unlinked or replaced under its name (the held
// file then has no links), and after a failed read (the line was unexported).
struct held_value_file {
  std::mutex mutex;
  std::string path;
  int fd = -1;

  void close_held() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Reads up to size - 1 bytes from offset 0 into text; -1 when unreadable.
  ssize_t read(const std::string& wanted, char* text, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    struct stat st;
    if (fd >= 0 && (wanted != path || ::fstat(fd, &st) != 0 || st.st_nlink == 0)) close_held();
    if (fd < 0) {
      fd = ::open(wanted.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return -1;
      path = wanted;
    }
    ssize_t n = ::pread(fd, text, size - 1, 0);
    if (n < 0) close_held();
    return n;
  }
};

held_value_file& button_file() {
  static held_value_file f;
  return f;
}

constexpr int button_line = 51;
}  // namespace

// Sampled by the recorder's writer at its record steps.
int record_button_pressed() {
  char text[16];
  ssize_t n = button_file().read(platform::box_path("/sys/class/gpio/gpio" + std::to_string(button_line) + "/value"),
                                 text, sizeof text);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text) return 0;
  return value == 0 ? 1 : 0;
}

platform::gpio_watch watch_record_button() { return platform::gpio_watch_open(button_line); }

void update_record_led(int on) {
  on = on ? 1 : 0;
  if (led_state.exchange(on) == on) return;
  platform::run_command(on ? "/usr/local/bin/amba_debug -g 50 -d 0x0" : "/usr/local/bin/amba_debug -g 50 -d 0x1");
}

void reset_record_led() { led_state = 0; }
