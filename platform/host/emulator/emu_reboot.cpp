// Reboots of the emulated box: the board's reboot program waits its delay in
// the background and then brings the box back, which in host mode is this
// program started again in place. Nothing on the machine is touched.
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_disk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace emu {
namespace {

std::mutex reboot_mutex;
std::function<void()>& reboot_action() {
  static auto* a = new std::function<void()>;
  return *a;
}
bool reboot_pending = false;

// "reboot [-f] [-d seconds] [&]": a forced reboot only matters when the
// normal one hangs, which the emulated one never does.
int reboot_command(const std::string& command, std::string&) {
  std::istringstream words(command);
  std::string w;
  bool forced = false;
  int delay_s = 0;
  words >> w;
  while (words >> w) {
    if (w == "-f") forced = true;
    else if (w == "-d" && (words >> w)) delay_s = std::atoi(w.c_str());
  }
  if (forced) return 0;
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(reboot_mutex);
    if (reboot_pending) return 0;
    reboot_pending = true;
    action = reboot_action();
  }
  note("reboot in " + std::to_string(delay_s) + " s");
  if (!action) return 0;
  std::thread([action, delay_s] {
    std::this_thread::sleep_for(std::chrono::seconds(delay_s));
    note("box comes back");
    disk_going_down_for_reboot();
    action();
  }).detach();
  return 0;
}

}  // namespace

void set_reboot_action(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(reboot_mutex);
  reboot_action() = std::move(action);
  reboot_pending = false;
}

void restart_in_place() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) args.push_back("encoderd");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // The new image must find its ports and devices free, as after a reboot.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != ::dirfd(d)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(d);
  }
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "emulator: restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

void install_reboot_rule() { platform::add_command_rule("reboot", reboot_command); }

}  // namespace emu
