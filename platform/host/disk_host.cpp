// Host back end of the record disk: mount and umount go through the command
// seam (the emulated board serves them), space and writes are answered from
// the emulated disk's capacity.
#include "platform/disk.h"

#include "platform/command_runner.h"
#include "platform/host/emulator/emu_disk.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {
namespace {

std::mutex tokens_mutex;
std::map<int, int>& tokens() {  // descriptor -> emulated disk token
  static auto* t = new std::map<int, int>;
  return *t;
}

int token_of(int fd) {
  std::lock_guard<std::mutex> lock(tokens_mutex);
  auto it = tokens().find(fd);
  return it == tokens().end() ? -1 : it->second;
}

}  // namespace

int disk_mount(const std::string& device, const std::string& fs_type, const std::string& dir) {
  emu::install_disk();
  return run_program({"mount", "-t", fs_type, device, dir}) == 0 ? 0 : ENODEV;
}

int disk_umount(const std::string& dir) {
  emu::install_disk();
  return run_program({"umount", dir}) == 0 ? 0 : EBUSY;
}

bool disk_is_mount_point(const std::string& dir) { return emu::disk_mounted_at(dir); }

bool disk_node_exists(const std::string& device) { return ::access(box_path(device).c_str(), F_OK) == 0; }

bool disk_space(const std::string& path, uint64_t& total, uint64_t& available) {
  int emulated = emu::disk_space_at(path, total, available);
  if (emulated >= 0) return emulated == 1;
  struct statvfs s;
  if (::statvfs(box_path(path).c_str(), &s) != 0) return false;
  total = uint64_t(s.f_blocks) * s.f_frsize;
  available = uint64_t(s.f_bavail) * s.f_frsize;
  return true;
}

int disk_create_file(const std::string& path) {
  int token = -1;
  if (int e = emu::disk_open_file(path, token)) {
    errno = e;
    return -1;
  }
  int fd = ::open(box_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    if (token >= 0) emu::disk_file_closed(token);
    errno = e;
    return -1;
  }
  std::lock_guard<std::mutex> lock(tokens_mutex);
  tokens()[fd] = token;
  return fd;
}

ssize_t disk_write(int fd, const void* data, size_t length) {
  int token = token_of(fd);
  if (token < 0) return ::write(fd, data, length);
  ssize_t room = emu::disk_admit_write(token, length);
  if (room < 0) return -1;
  return ::write(fd, data, size_t(room));
}

void disk_close_file(int fd) {
  if (fd < 0) return;
  int token = -1;
  {
    std::lock_guard<std::mutex> lock(tokens_mutex);
    auto it = tokens().find(fd);
    if (it != tokens().end()) {
      token = it->second;
      tokens().erase(it);
    }
  }
  ::close(fd);  // the PC's own page cache is not the emulated medium: no sync here
  if (token >= 0) emu::disk_file_closed(token);
}

int disk_unlink(const std::string& path) {
  if (emu::disk_mounted_at("/tmp/disk") && path.rfind("/tmp/disk/", 0) == 0) {
    // Deleting needs a writable mount, as on the medium itself.
    int token = -1;
    int e = emu::disk_open_file(path, token);
    if (token >= 0) emu::disk_file_closed(token);
    if (e) {
      errno = e;
      return -1;
    }
  }
  int r = ::unlink(box_path(path).c_str());
  emu::disk_recount();
  return r;
}

}  // namespace platform
