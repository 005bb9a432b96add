// The board's flash as "sync" meets it: writing back what the page cache
// holds takes a while on the box's flash, longer when it is busy.
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace emu {
namespace {

std::atomic<int64_t> sync_ms{0};

// "flash sync <ms>": how long each later "sync" takes; "flash" alone reports it.
std::string flash_command(const std::string& args, bool& ok) {
  if (!args.empty()) {
    const std::string word = "sync ";
    std::string number = args.compare(0, word.size(), word) == 0 ? args.substr(word.size()) : "";
    if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos) {
      ok = false;
      return "usage: flash [sync <ms>]";
    }
    sync_ms.store(std::stoll(number));
  }
  return "flash sync " + std::to_string(sync_ms.load()) + " ms";
}

// The files are already on the PC's disk: a sync only takes its time.
int sync_command(const std::string&, std::string&) {
  if (int64_t ms = sync_ms.load(); ms > 0) platform::sleep_ms(ms);
  return 0;
}

}  // namespace

void install_flash() {
  add_control_command("flash", flash_command);
  platform::add_command_rule("sync", sync_command);
}

}  // namespace emu
