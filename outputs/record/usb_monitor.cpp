// The disk hot-plug monitor's thread.
#include "outputs/record/usb_monitor.h"

#include "core/log.h"
#include "core/thread_registry.h"
#include "outputs/cycle_steps.h"
#include "outputs/record/record_requests.h"
#include "platform/uevents.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool classify_uevent(std::string_view message, int& action, int& type) {
  std::string_view head = message.substr(0, message.find('\0'));
  if (starts_with(head, "add@/devices/platform/")) action = 1;
  else if (starts_with(head, "remove@/devices/platform/")) action = 0;
  else return false;
  if (ends_with(head, "/block/sda")) type = 1;
  else if (ends_with(head, "/block/mmcblk0") || ends_with(head, "/block/mmcblk1")) type = 0;
  else return false;
  return true;
}

usb_monitor& usb_monitor::instance() {
  static auto* m = new usb_monitor;
  return *m;
}

namespace {

// -1 when the socket cannot be had now; the failure is logged.
int open_uevent_socket() {
  const char* step = "create";
  int fd = platform::uevents_open(&step);
  if (fd < 0) log_error(std::strcmp(step, "bind") == 0 ? "bind usb socket failed" : "create netlink socket error");
  return fd;
}

}  // namespace

void usb_monitor::start() {
  if (run_.exchange(true)) return;
  // The thread ends before the statics it uses are destroyed.
  static bool exit_hook = std::atexit([] { usb_monitor::instance().stop(); }) == 0;
  (void)exit_hook;
  // The kernel tells of a new disk only the sockets open at that moment, so
  // the socket is open before the caller goes on to look at the disk ports:
  // a disk put in after that look is heard of, one put in before it is found.
  int fd = open_uevent_socket();
  thread_ = std::thread([this, fd] {
    set_thread_name("usb_monitor");
    run(fd);
    unregister_thread(false);
  });
}

void usb_monitor::stop() {
  run_ = false;
  if (thread_.joinable()) thread_.join();
}

void usb_monitor::run(int fd) {
  std::vector<char> buffer(4096);
  while (run_) {
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      fd = open_uevent_socket();
      continue;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    // A bounded wait, so a cleared run flag is seen.
    ssize_t n = platform::uevents_receive(fd, buffer.data(), buffer.size(), 500);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no spinning on a broken socket
    if (n <= 0) continue;
    int action = 0, type = 0;
    if (classify_uevent(std::string_view(buffer.data(), size_t(n)), action, type)) push_disk_event(action, type);
  }
  platform::uevents_close(fd);
}

void start_usb_monitor() { usb_monitor::instance().start(); }

void stop_usb_monitor() { usb_monitor::instance().stop(); }
