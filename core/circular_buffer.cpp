// The byte ring.
#include "core/circular_buffer.h"

#include "core/log.h"

#include <cstdlib>
#include <cstring>

namespace {
// Keeps a first-in, first-out byte stream in one block that wraps at its end. Writes advance
// write_pos_, reads advance read_pos_, and used_ tells how much lies between them. Each public
// method other than the constructors and destructor takes the lock, while the private helpers rely
// on their caller holding it.
constexpr size_t default_ring_capacity = 0x20000;
}

circular_buffer::circular_buffer() : capacity_(default_ring_capacity) {}

circular_buffer::circular_buffer(size_t size) : capacity_(size ? size : default_ring_capacity) {}

// The memory is taken by the first write: most rings belong to streams or
// outputs that are never switched on.
bool circular_buffer::allocate() {
  if (data_) return true;
  data_ = static_cast<uint8_t*>(std::malloc(capacity_));
  if (!data_) log_error("circular_buffer::circular_buffer malloc return 0");
  return data_ != nullptr;
}

circular_buffer::~circular_buffer() { std::free(data_); }

int circular_buffer::write(const void* src, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A ring without memory refuses everything.
  if (!(len < capacity_ - used_) || !allocate()) return -1;
  auto* in = static_cast<const uint8_t*>(src);
  // A write that exactly reaches the end takes the other branch, so write_pos_ wraps to 0 and
  // stays below the capacity. With capacity 8 and write_pos_ 6, 5 bytes split into 2 and 3,
  // leaving write_pos_ at 3.
  if (len < capacity_ - write_pos_) {
    std::memcpy(data_ + write_pos_, in, len);
    write_pos_ += len;
  } else {
    size_t first = capacity_ - write_pos_;
    std::memcpy(data_ + write_pos_, in, first);
    std::memcpy(data_, in + first, len - first);
    write_pos_ = write_pos_ + len - capacity_;
  }
  used_ += len;
  return 0;
}

// Copies from the front without consuming. The caller must have checked that len bytes are stored,
// which also means that data_ exists.
void circular_buffer::copy_out(uint8_t* dst, size_t len) const {
  if (len <= capacity_ - read_pos_) {
    std::memcpy(dst, data_ + read_pos_, len);
  } else {
    size_t first = capacity_ - read_pos_;
    std::memcpy(dst, data_ + read_pos_, first);
    std::memcpy(dst + first, data_, len - first);
  }
}

int circular_buffer::read(void* dst, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (used_ < len) return -1;
  // Before the first write data_ is null, so an empty read must not reach copy_out.
  if (len == 0) return 0;
  copy_out(static_cast<uint8_t*>(dst), len);
  read_pos_ = (read_pos_ + len) % capacity_;
  used_ -= len;
  return 0;
}

int circular_buffer::peek(void* dst, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (used_ < len) return -1;
  if (len) copy_out(static_cast<uint8_t*>(dst), len);
  return 0;
}

void circular_buffer::clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The memory and any doubled capacity are kept for reuse.
  read_pos_ = write_pos_ = used_ = 0;
}

bool circular_buffer::double_buffer() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t grown = capacity_ * 2;
  if (grown > 10485760) log_info("circular_buffer::double_buffer try malloc %zu Kbytes", grown / 1024);
  auto* block = static_cast<uint8_t*>(std::malloc(grown));
  if (!block) {
    log_error("circular_buffer::double_buffer malloc return 0");
    return false;
  }
  // Must run while capacity_ and read_pos_ still describe the old block. It lays the content out
  // from offset 0, which is why write_pos_ becomes used_.
  if (data_ && used_) copy_out(block, used_);
  std::free(data_);
  data_ = block;
  read_pos_ = 0;
  write_pos_ = used_;
  capacity_ = grown;
  return true;
}

size_t circular_buffer::held_bytes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // capacity_ is set from construction on, so data_ decides whether memory is really held.
  return data_ ? capacity_ : 0;
}

size_t circular_buffer::capacity() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return capacity_;
}
size_t circular_buffer::used() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return used_;
}
size_t circular_buffer::read_pos() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return read_pos_;
}
size_t circular_buffer::write_pos() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return write_pos_;
}
