// The board's GPIO lines: outputs driven with the chip maker's amba_debug tool
// ("amba_debug -g <line> -d <value>"), inputs read by the firmware from
// /sys/class/gpio/gpio<line>/value. The emulator keeps the outputs in memory
// and writes the inputs' value files under the root when a person sets them.
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/paths.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace emu {
namespace {

std::mutex gpio_mutex;
std::map<int, int>& outputs() {
  static auto* m = new std::map<int, int>;
  return *m;
}

bool parse_number(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);  // amba_debug takes 0x1 as well as 1
  return end && *end == '\0';
}

int amba_debug(const std::string& command, std::string& out) {
  std::istringstream in(command);
  std::string word, line_text, value_text;
  in >> word;  // the program
  while (in >> word) {
    if (word == "-g") in >> line_text;
    else if (word == "-d") in >> value_text;
  }
  long line = 0, value = 0;
  if (!parse_number(line_text, line) || !parse_number(value_text, value) || line < 0 || line > 255) {
    out += "amba_debug: usage -g <gpio> -d <value>\n";
    return 1;
  }
  std::lock_guard<std::mutex> lock(gpio_mutex);
  outputs()[int(line)] = int(value);
  return 0;
}

std::string gpio_command(const std::string& args, bool& ok) {
  std::istringstream in(args);
  std::string line_text, value_text;
  long line = 0, value = 0;
  if (!(in >> line_text) || !parse_number(line_text, line) || line < 0 || line > 255) {
    ok = false;
    return "usage: gpio <line> [<input value>]";
  }
  if (in >> value_text) {
    if (!parse_number(value_text, value)) {
      ok = false;
      return "usage: gpio <line> [<input value>]";
    }
    set_gpio_input(int(line), int(value));
    return "gpio " + line_text + " input " + std::to_string(value);
  }
  int out = gpio_output(int(line));
  return "gpio " + line_text + " output " + (out < 0 ? std::string("unset") : std::to_string(out));
}

}  // namespace

int gpio_output(int line) {
  std::lock_guard<std::mutex> lock(gpio_mutex);
  auto it = outputs().find(line);
  return it == outputs().end() ? -1 : it->second;
}

void set_gpio_input(int line, int value) {
  std::string path = platform::box_path("/sys/class/gpio/gpio" + std::to_string(line) + "/value");
  platform::make_parent_dirs(path);
  std::ofstream(path, std::ios::trunc) << value << "\n";
}

void gpio_reset() {
  std::lock_guard<std::mutex> lock(gpio_mutex);
  outputs().clear();
}

void install_gpio() {
  platform::add_command_rule("amba_debug", amba_debug);
  add_control_command("gpio", gpio_command);
}

}  // namespace emu
