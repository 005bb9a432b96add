// The disk hot-plug monitor: turns the kernel's notifications for the USB
// disk and the SD cards into disk events for the recorder.
#pragma once
#include <atomic>
#include <cstddef>
#include <string_view>
#include <thread>

// The event a notification means: true with action (1 insert, 0 remove) and
// type (1 USB disk, 0 SD card); false for every other notification. Only the
// text up to the first NUL (action@devpath) is looked at.
bool classify_uevent(std::string_view message, int& action, int& type);

class usb_monitor {
 public:
  static usb_monitor& instance();
  // Opens the notification socket before it returns (a failure is retried
  // by the thread), then starts the thread that reads it.
  void start();
  // Clears the run flag and joins the thread (the end of the process, tests).
  void stop();

 private:
  // fd: the socket start opened, -1 when it could not.
  void run(int fd);
  std::atomic<bool> run_{false};
  std::thread thread_;
};
