// Box back end of the GPIO line watch: the sysfs GPIO edge interface.
#include "platform/gpio_watch.h"

#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace platform {

gpio_watch gpio_watch_open(int line) {
  const std::string dir = box_path("/sys/class/gpio/gpio" + std::to_string(line));
  int edge = ::open((dir + "/edge").c_str(), O_WRONLY | O_CLOEXEC);
  if (edge < 0) return {};
  const bool set = ::write(edge, "both", 4) == 4;
  const int err = errno;
  ::close(edge);
  if (!set) {
    errno = err;
    return {};
  }
  gpio_watch w;
  w.fd = ::open((dir + "/value").c_str(), O_RDONLY | O_CLOEXEC);
  if (w.fd < 0) return {};
  w.events = POLLPRI | POLLERR;
  // A value not read since the file was opened counts as a change.
  gpio_watch_take(w);
  return w;
}

// The notice stays until the value is read again from its start.
void gpio_watch_take(const gpio_watch& watch) {
  char value[8];
  ssize_t n = ::pread(watch.fd, value, sizeof value, 0);
  (void)n;
}

void gpio_watch_close(gpio_watch& watch) {
  if (watch.fd >= 0) ::close(watch.fd);
  watch = gpio_watch{};
}

}  // namespace platform
