// A byte ring with its own recursive lock, for cutting a byte stream into
// pieces of another size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

class circular_buffer {
 public:
  circular_buffer();
  explicit circular_buffer(size_t size);
  ~circular_buffer();
  circular_buffer(const circular_buffer&) = delete;
  circular_buffer& operator=(const circular_buffer&) = delete;

  // 0 when appended, -1 (nothing written) unless len < capacity - used.
  int write(const void* src, size_t len);
  // 0 when len bytes were taken from the front, -1 when fewer are stored.
  int read(void* dst, size_t len);
  int peek(void* dst, size_t len);
  void clear();
  // Doubles the capacity keeping the content; false when memory ran out.
  bool double_buffer();

  size_t capacity() const;
  // Bytes of memory the ring holds: none before its first write.
  size_t held_bytes() const;
  size_t used() const;
  size_t read_pos() const;
  size_t write_pos() const;

 private:
  void copy_out(uint8_t* dst, size_t len) const;
  bool allocate();

  size_t capacity_ = 0;
  size_t read_pos_ = 0;
  size_t write_pos_ = 0;
  size_t used_ = 0;
  uint8_t* data_ = nullptr;
  mutable std::recursive_mutex mutex_;
};
