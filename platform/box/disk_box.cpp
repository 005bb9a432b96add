// Board back end of the record disk: mount(2), statvfs and plain file calls.
#include "platform/disk.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

// Wraps the system calls for the record disk, which report failure in different ways: mount and
// unmount return 0 or the errno value, the yes/no queries return false, and create, write and
// unlink return -1 with errno set.
int disk_mount(const std::string& device, const std::string& fs_type, const std::string& dir) {
  return ::mount(device.c_str(), dir.c_str(), fs_type.c_str(), 0, nullptr) == 0 ? 0 : errno;
}

int disk_umount(const std::string& dir) { return ::umount(dir.c_str()) == 0 ? 0 : errno; }

bool disk_is_mount_point(const std::string& dir) {
  struct stat self, parent;
  if (::lstat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((dir + "/..").c_str(), &parent) != 0) return false;
  // A mounted directory has another device number than its parent; the same device and inode means
  // the root, whose ".." is itself.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool disk_node_exists(const std::string& device) { return ::access(device.c_str(), F_OK) == 0; }

bool disk_space(const std::string& path, uint64_t& total, uint64_t& available) {
  struct statvfs s;
  if (::statvfs(path.c_str(), &s) != 0) return false;
  total = uint64_t(s.f_blocks) * s.f_frsize;
  available = uint64_t(s.f_bavail) * s.f_frsize;
  return true;
}

int disk_create_file(const std::string& path) {
  // O_EXCL makes an existing file fail with EEXIST rather than be overwritten.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

ssize_t disk_write(int fd, const void* data, size_t length) { return ::write(fd, data, length); }

// Waits until the data has reached the disk, so it can block.
void disk_close_file(int fd) {
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

int disk_unlink(const std::string& path) { return ::unlink(path.c_str()); }

}  // namespace platform
