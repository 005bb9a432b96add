// Notice of changes on an input line of the board's GPIO, so that a thread
// can sleep until the line moves instead of reading it on a timer. On the box
// the line's sysfs "edge" is set to "both", and its value file then reports a
// change to poll() as an exceptional condition. In host mode the emulated
// board's value files are plain files: inotify reports their writes.
#pragma once

namespace platform {

struct gpio_watch {
  int fd = -1;       // for poll(); -1 when the line cannot report its changes
  short events = 0;  // what to poll it for
};

// Watches /sys/class/gpio/gpio<line>/ (a box path); fd -1, errno set, when
// the line cannot report changes (not exported, no interrupt).
gpio_watch gpio_watch_open(int line);
// After poll() found the watch ready: takes the notice, so that the next
// poll waits for the next change.
void gpio_watch_take(const gpio_watch& watch);
void gpio_watch_close(gpio_watch& watch);

}  // namespace platform
