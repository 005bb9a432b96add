// The shared copy of a frame routed into several libavformat outputs.
#include "outputs/shared_frame.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

namespace {
thread_local shared_frame_scope* innermost = nullptr;
}  // namespace

shared_frame_scope::shared_frame_scope(const uint8_t* data, size_t length)
    : data_(data), length_(length), outer_(innermost) {
  innermost = this;
}

shared_frame_scope::~shared_frame_scope() {
  innermost = outer_;
  av_buffer_unref(&copy_);
}

AVBufferRef* shared_frame_scope::reference(const uint8_t* data, size_t length, uint8_t*& copied) {
  shared_frame_scope* s = innermost;
  if (!s || !s->data_ || !data || data < s->data_ || length > s->length_ ||
      size_t(data - s->data_) > s->length_ - length)
    return nullptr;
  if (!s->copy_) {
    // Padded and zeroed at the end as libavformat's own packet copy is.
    if (s->length_ > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return nullptr;
    s->copy_ = av_buffer_alloc(s->length_ + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!s->copy_) return nullptr;
    std::memcpy(s->copy_->data, s->data_, s->length_);
    std::memset(s->copy_->data + s->length_, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  }
  AVBufferRef* ref = av_buffer_ref(s->copy_);
  if (ref) copied = s->copy_->data + (data - s->data_);
  return ref;
}
