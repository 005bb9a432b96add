// The emulated board's event journal: what a person at the bench would have
// seen the board do (watchdog expiry, reboots, input changes).
#include "platform/host/emulator/emu_board.h"

#include "platform/paths.h"

#include <cstdio>
#include <mutex>
#include <sys/stat.h>

namespace emu {
namespace {
std::mutex journal_mutex;
std::vector<std::string>& journal() {
  static auto* j = new std::vector<std::string>;
  return *j;
}
}  // namespace

void note(const std::string& event) {
  std::lock_guard<std::mutex> lock(journal_mutex);
  journal().push_back(event);
  std::string dir = platform::box_root() + "/run";
  ::mkdir(dir.c_str(), 0755);
  if (FILE* f = std::fopen((dir + "/emu.log").c_str(), "a")) {
    std::fprintf(f, "%s\n", event.c_str());
    std::fclose(f);
  }
}

std::vector<std::string> notes() {
  std::lock_guard<std::mutex> lock(journal_mutex);
  return journal();
}

void clear_notes() {
  std::lock_guard<std::mutex> lock(journal_mutex);
  journal().clear();
}

}  // namespace emu
