// Heap blocks of the shared byte buffers.
#include "core/buffer.h"

#include "core/log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace varn {

// Manages the malloc block behind each payload. Both assign and append obtain room through
// reserve, which allocates exactly what is asked, so a series of appends can copy the content each
// time.
buffer::~buffer() { std::free(data); }

bool buffer::reserve(size_t n) {
  if (capacity >= n) return true;
  auto* block = static_cast<uint8_t*>(std::malloc(n));
  if (!block) {
    log_error("buffer::reserve malloc return 0");
    return false;
  }
  size_t keep = size < n ? size : n;
  if (keep && data) std::memcpy(block, data, keep);
  // The old block goes only after the copy, so a failed malloc loses nothing.
  std::free(data);
  data = block;
  capacity = n;
  return true;
}

bool buffer::grow(size_t n) {
  if (capacity >= n) return true;
  auto* block = static_cast<uint8_t*>(std::realloc(data, n));
  if (!block) {
    log_error("buffer::grow realloc return 0");
    return false;
  }
  data = block;
  capacity = n;
  return true;
}

bool buffer::assign(const void* src, size_t len) {
  // src must not point into this block, because reserve may free it before the copy.
  if (!reserve(len)) return false;
  if (len) std::memcpy(data, src, len);
  size = len;
  return true;
}

bool buffer::append(const void* src, size_t len) {
  // A wrapped sum would pass reserve as a small size and let the copy run past the block.
  if (len > SIZE_MAX - size) {
    log_error("buffer::reserve malloc return 0");
    return false;
  }
  if (!reserve(size + len)) return false;
  if (len) std::memcpy(data + size, src, len);
  size += len;
  return true;
}

void buffer::shrink_to_fit() {
  if (capacity == size) return;
  // Size 0 is handled apart because realloc to 0 bytes has no dependable result.
  if (size == 0) {
    std::free(data);
    data = nullptr;
    capacity = 0;
    return;
  }
  if (auto* block = static_cast<uint8_t*>(std::realloc(data, size))) {
    data = block;
    capacity = size;
  }
}

owned_copy_result make_owned_copy(const void* data, size_t len) {
  owned_copy_result r;
  r.ok = r.buf.payload->assign(data, len);
  return r;
}

}  // namespace varn
