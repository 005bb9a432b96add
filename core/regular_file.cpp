// Bounded, non-blocking reads of regular files.
#include "core/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first limit bytes of fd when it is a regular file; closes fd.
bool read_regular_fd(int fd, size_t limit, std::string& content) {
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

// O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer;
// the fstat then turns it away.
constexpr int file_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

}  // namespace

bool read_regular_file(const std::string& path, size_t limit, std::string& content) {
  content.clear();
  int fd = ::open(path.c_str(), file_flags);
  return fd >= 0 && read_regular_fd(fd, limit, content);
}

bool read_regular_file_without_links(const std::string& path, size_t limit, std::string& content) {
  content.clear();
  if (path.empty() || path[0] != '/') return false;
  // O_PATH: a directory that may be searched but not listed is passed as
  // the kernel's own lookup would pass it. O_DIRECTORY with O_NOFOLLOW fails
  // on a link.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 1;
  while (dir >= 0) {
    size_t end = path.find('/', start);
    std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (name.empty() || name == "." || name == "..") break;
    if (end == std::string::npos) {
      int fd = ::openat(dir, name.c_str(), file_flags);
      ::close(dir);
      return fd >= 0 && read_regular_fd(fd, limit, content);
    }
    int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    start = end + 1;
  }
  if (dir >= 0) ::close(dir);
  return false;
}
