// Video LED, input flags and board variant.
#include "device/panel/panel_leds.h"

#include "core/file_util.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<bool> video_online{false};
std::atomic<bool> audio_online{false};
std::atomic<int> board_variant{-1};
}  // namespace

int read_gpio64() {
  return std::atoi(read_whole_file(platform::box_path("/sys/class/gpio/gpio64/value")).c_str());
}

int get_board_variant() {
  int v = board_variant.load();
  if (v < 0) {
    v = read_gpio64() == 0 ? 1 : 0;
    board_variant = v;
  }
  return v;
}

void set_video_led(int on) {
  if (get_board_variant() == 1) {
    platform::run_command(on ? "/usr/local/bin/amba_debug -g 48 -d 0x0" : "/usr/local/bin/amba_debug -g 48 -d 0x1");
    return;
  }
  platform::run_command(on ? "/usr/local/bin/amba_debug -g 47 -d 0x0" : "/usr/local/bin/amba_debug -g 47 -d 0x1");
  // The other board mirrors the LED in a file that its own tools read; the
  // file is written here rather than by a shell "echo".
  std::string path = platform::box_path("/tmp/led_video_me");
  platform::make_parent_dirs(path);
  write_whole_file(path, on ? "0\n" : "1\n");
}

void set_video_online(bool online) {
  if (video_online.exchange(online) == online) return;
  set_video_led(online);
}

bool get_video_online() { return video_online.load(); }
void set_audio_online(bool online) { audio_online = online; }
bool get_audio_online() { return audio_online.load(); }

void set_g4_led(int) {}
void set_wifi_led(int) {}

void reset_panel_leds() {
  video_online = false;
  audio_online = false;
  board_variant = -1;
}
