// Host back end of the GPIO line watch: the emulated board writes a line's
// value file under the root (as a person or a test sets the input), and
// inotify on the line's directory reports each write.
#include "platform/gpio_watch.h"

#include "platform/paths.h"

#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform {

gpio_watch gpio_watch_open(int line) {
  gpio_watch w;
  w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) return {};
  // The directory, not the file: a value file written anew under its name
  // is still seen.
  const std::string dir = box_path("/sys/class/gpio/gpio" + std::to_string(line));
  if (::inotify_add_watch(w.fd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
    const int err = errno;
    ::close(w.fd);
    errno = err;
    return {};
  }
  w.events = POLLIN;
  return w;
}

void gpio_watch_take(const gpio_watch& watch) {
  alignas(inotify_event) char events[4096];
  while (::read(watch.fd, events, sizeof events) > 0) {
  }
}

void gpio_watch_close(gpio_watch& watch) {
  if (watch.fd >= 0) ::close(watch.fd);
  watch = gpio_watch{};
}

}  // namespace platform
