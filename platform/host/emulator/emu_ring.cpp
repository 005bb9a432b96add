// memfd partitions and the doubled ring mapping.
#include "platform/host/emulator/emu_ring.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

namespace emu {
namespace {

// Reserves 2 x length of address space and maps the same pages into both
// halves, so bytes at [length, 2 x length) are bytes [0, length) again.
void* map_twice(int fd, size_t length, int prot) {
  // Reserving both halves in one call guarantees they are adjacent, and MAP_FIXED below then
  // replaces only pages of this reservation.
  void* area = ::mmap(nullptr, 2 * length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(area);
  if (::mmap(base, length, prot, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED ||
      ::mmap(base + length, length, prot, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
    // munmap may overwrite errno, so the mapping's own error is kept for the caller.
    int saved = errno;
    ::munmap(area, 2 * length);
    errno = saved;
    return nullptr;
  }
  return area;
}

}  // namespace

memfd_partition::~memfd_partition() { destroy(); }

bool memfd_partition::create(const char* name, size_t length, bool ring) {
  destroy();
  size_t page = size_t(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages, because the second half of a ring must start on a page boundary:
  // with 4096-byte pages, 5000 becomes 8192.
  length = (length + page - 1) / page * page;
  fd_ = ::memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) return false;
  if (::ftruncate(fd_, off_t(length)) != 0) {
    destroy();
    return false;
  }
  // Both fields must be set before map_view, which reads them to choose the size and kind of
  // mapping.
  length_ = length;
  ring_ = ring;
  view_ = static_cast<uint8_t*>(map_view(true));
  if (!view_) {
    destroy();
    return false;
  }
  return true;
}

void memfd_partition::destroy() {
  // A ring's view spans both halves, so ring_ must still describe the existing view here; create
  // therefore calls destroy before changing it.
  if (view_) ::munmap(view_, ring_ ? 2 * length_ : length_);
  view_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  length_ = 0;
}

void* memfd_partition::map_view(bool writable) const {
  if (fd_ < 0) return nullptr;
  int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  if (ring_) return map_twice(fd_, length_, prot);
  void* p = ::mmap(nullptr, length_, prot, MAP_SHARED, fd_, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// For a ring view the caller passes twice length(), or the second half stays mapped.
int memfd_partition::unmap_view(void* addr, size_t length) { return ::munmap(addr, length); }

}  // namespace emu
