// varn::buffer, the growable heap block, and varn::shared_buffer, the message
// that producers hand to queues and sinks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace varn {

// A heap block from malloc; always owned through a std::shared_ptr. No lock:
// one thread fills it before it is queued, readers only read afterwards.
struct buffer {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t size = 0;

  buffer() = default;
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  ~buffer();

  // Grows to exactly n bytes keeping the content; on allocation failure logs
  // and leaves the block as it was. Returns whether capacity >= n afterwards.
  bool reserve(size_t n);
  // Like reserve, but through realloc: the block may grow where it lies, and
  // a block the allocator mapped on its own is remapped rather than copied.
  bool grow(size_t n);
  // reserve(len), then size = len and copy; false (nothing copied) when the
  // block could not grow.
  bool assign(const void* src, size_t len);
  // Appends after size; false when the block could not grow.
  bool append(const void* src, size_t len);
  // Gives back the capacity beyond size (a block of size 0 is freed); when
  // the allocator refuses, the block stays as it was.
  void shrink_to_fit();
};

// Copying a shared_buffer copies the metadata and shares the payload. Which
// fields mean what is fixed by the queue that carries it; a socket service
// reads `media` (data pushed to viewers, which it may drop for a slow one)
// and `close_after_send` of any message it is handed, so a message that may
// reach one keeps nothing else in them.
struct shared_buffer {
  std::shared_ptr<buffer> payload;
  int stream = 0;
  int codec = 0;
  int kind = 0;
  int duration = 0;
  int close_after_send = 0;
  int width = 0;
  int height = 0;
  int media = 0;
  std::string peer_address;
  std::string local_address;
  int conn = 0;
  // HLS segments: the target duration, in whole seconds, they were cut under.
  uint32_t target_duration = 0;
  uint64_t pts = 0;

  shared_buffer() : payload(std::make_shared<buffer>()) {}

  const uint8_t* data() const { return payload->data; }
  size_t size() const { return payload->size; }
};

// The one way a sink keeps bytes it was lent: an owned copy, or an empty
// optional-like result (payload size 0 and ok false) when memory ran out.
struct owned_copy_result {
  shared_buffer buf;
  bool ok = false;
};
owned_copy_result make_owned_copy(const void* data, size_t len);

}  // namespace varn
