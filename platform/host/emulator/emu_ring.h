// Shared-memory partitions of the emulated driver (memfd), with the bitstream
// buffer mapped twice back to back so a piece that wraps reads straight on.
#pragma once
#include <cstddef>
#include <cstdint>

namespace emu {

class memfd_partition {
 public:
  memfd_partition() = default;
  memfd_partition(const memfd_partition&) = delete;
  memfd_partition& operator=(const memfd_partition&) = delete;
  ~memfd_partition();

  // Creates the memory (length rounded up to whole pages) and the emulator's
  // own writable view: doubled for a ring, single otherwise.
  bool create(const char* name, size_t length, bool ring);
  void destroy();

  // A fresh view for a driver client: doubled for a ring. nullptr on failure.
  void* map_view(bool writable) const;
  static int unmap_view(void* addr, size_t length);

  size_t length() const { return length_; }
  bool is_ring() const { return ring_; }
  // The emulator's writable view (2 x length for a ring).
  uint8_t* data() const { return view_; }

 private:
  int fd_ = -1;
  size_t length_ = 0;
  bool ring_ = false;
  uint8_t* view_ = nullptr;
};

}  // namespace emu
