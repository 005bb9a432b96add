// Bounded, non-blocking reads of regular files.
#include "core/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool read_regular_file(const std::string& path, size_t limit, std::string& content) {
  content.clear();
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a
  // writer; the fstat below then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    char buffer[16384];
    while (content.size() < limit) {
      ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - content.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(buffer, size_t(n));
    }
  }
  ::close(fd);
  return regular;
}
