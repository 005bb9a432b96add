// Record button (GPIO 51, low while pressed) and record LED (GPIO 50, driven
// low to light it).
#include "outputs/record/record_panel.h"

#include "core/file_util.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {
std::atomic<int> led_state{0};
}

int record_button_pressed() {
  std::ifstream in(platform::box_path("/sys/class/gpio/gpio51/value"));
  int value = 1;
  if (!(in >> value)) return 0;
  return value == 0 ? 1 : 0;
}

void update_record_led(int on) {
  on = on ? 1 : 0;
  if (led_state.exchange(on) == on) return;
  platform::run_command(on ? "/usr/local/bin/amba_debug -g 50 -d 0x0" : "/usr/local/bin/amba_debug -g 50 -d 0x1");
}

void reset_record_led() { led_state = 0; }
