// Reboots of the emulated box: the board's reboot program waits its delay in
// the background and then brings the box back, which in host mode is this
// program started again in place. Nothing on the machine is touched.
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_disk.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace emu {
namespace {

// The one reboot the emulated board has under way: its delay runs on a
// thread of its own, which the end of the process stops and joins.
struct pending_reboot {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> action;
  bool scheduled = false;
  bool cancelled = false;
  std::thread thread;
};
pending_reboot& reboot_state() {
  static auto* r = new pending_reboot;
  return *r;
}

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
  pending_reboot& r = reboot_state();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.scheduled) return 0;
  r.scheduled = true;
  note("reboot in " + std::to_string(delay_s) + " s");
  if (!r.action || r.cancelled) return 0;
  r.thread = std::thread([&r, action = r.action, delay_s] {
    ::pthread_setname_np(::pthread_self(), "emu_reboot");
    {
      std::unique_lock<std::mutex> hold(r.mutex);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(delay_s);
      if (r.wake.wait_until(hold, until, [&r] { return r.cancelled; })) return;
    }
    action();
  });
  return 0;
}

}  // namespace

void set_reboot_action(std::function<void()> action) {
  pending_reboot& r = reboot_state();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.action = std::move(action);
  r.scheduled = false;
}

void cancel_reboot() {
  pending_reboot& r = reboot_state();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.cancelled = true;
  }
  r.wake.notify_all();
  if (r.thread.joinable() && r.thread.get_id() != std::this_thread::get_id()) r.thread.join();
}

void restart_in_place() {
  // The image going down answers no more control commands: what is asked
  // once the box is said to be back reaches the new image, and a disk put in
  // or pulled meanwhile is in the state the new image comes up with.
  stop_control_socket();
  note("box comes back");
  disk_going_down_for_reboot();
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
