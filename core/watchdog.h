// Feeding the hardware watchdog ("/dev/watchdog" through the watchdog port).
#pragma once

class hw_watchdog {
 public:
  // Called by the timer thread only: before its loop and after every sleep.
  // Does nothing while wdt_enable is 0. The first call with it set opens the
  // device once (a device that fails to open is not tried again), sets the
  // time-out to 30 s, then every call sends one keep-alive.
  void kick();
  bool is_open() const { return fd_ >= 0; }

 private:
  void open_device();
  bool tried_ = false;
  int fd_ = -1;
};
