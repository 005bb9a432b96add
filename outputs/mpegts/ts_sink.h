// Writes 188-byte packets straight into an AVIOContext's buffer.
#pragma once
#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
}

namespace mpegts {

// A packet is built in place in the AVIOContext's own buffer when it fits
// whole there, so its bytes are written once; otherwise (buffer nearly full,
// direct mode) it is built in a scratch area and handed to avio_write, which
// splits it exactly as libavformat's own muxers would be split. Writes reach
// the AVIOContext's write callback in the same chunks either way.
class ts_sink {
 public:
  void attach(AVIOContext* pb, int prefix) {
    pb_ = pb;
    prefix_ = prefix;
  }

  // Space for the next packet (prefix bytes, then 188 bytes).
  uint8_t* begin() {
    const int n = ts_size();
    if (pb_ && !pb_->direct && pb_->buf_end - pb_->buf_ptr >= n) {
      cur_ = pb_->buf_ptr;
      in_place_ = true;
    } else {
      cur_ = scratch_;
      in_place_ = false;
    }
    return cur_;
  }

  void end() {
    const int n = ts_size();
    if (in_place_) {
      pb_->buf_ptr += n;
      if (pb_->buf_ptr >= pb_->buf_end) avio_flush(pb_);
    } else if (pb_) {
      avio_write(pb_, scratch_, n);
    }
    bytes_written_ += 188;
  }

  int prefix() const { return prefix_; }
  int64_t bytes_written() const { return bytes_written_; }

 private:
  int ts_size() const { return 188 + prefix_; }

  AVIOContext* pb_ = nullptr;
  int prefix_ = 0;
  uint8_t* cur_ = nullptr;
  bool in_place_ = false;
  int64_t bytes_written_ = 0;
  uint8_t scratch_[192];
};

}  // namespace mpegts
