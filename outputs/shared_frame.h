// One reference-counted copy of a lent frame for every output it is written to.
#pragma once
#include <cstddef>
#include <cstdint>

struct AVBufferRef;

// Lives on the writing thread around the routing of one frame into its
// outputs. libavformat's interleaving queue copies a lent packet it keeps;
// under this scope the outputs written on the same thread take references to
// one copy of the frame (made when the first output needs it) instead.
class shared_frame_scope {
 public:
  shared_frame_scope(const uint8_t* data, size_t length);
  ~shared_frame_scope();
  shared_frame_scope(const shared_frame_scope&) = delete;
  shared_frame_scope& operator=(const shared_frame_scope&) = delete;

  // For bytes lent inside the innermost live scope's frame on this thread: a
  // new reference to the copy, with copied pointing at the same bytes in it.
  // nullptr without such a scope, or when memory ran out.
  static AVBufferRef* reference(const uint8_t* data, size_t length, uint8_t*& copied);

 private:
  const uint8_t* data_;
  size_t length_;
  AVBufferRef* copy_ = nullptr;
  shared_frame_scope* outer_;
};
