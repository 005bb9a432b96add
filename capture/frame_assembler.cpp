// The assembly buffer of the capture loop.
#include "capture/frame_assembler.h"

#include "capture/frame_router.h"
#include "core/buffer.h"
#include "core/log.h"

namespace {

struct pending_picture {
  varn::shared_buffer buffer;  // grows to the largest picture seen, never shrinks
  bool open = false;           // a frame start has been taken since the last delivery/discard
  bool broken = false;         // a piece could not be stored; the picture is dropped
  int stream = 0;
  int codec = 0;
  int kind = 0;
  uint64_t pts = 0;
};

pending_picture& pending() {
  static pending_picture* p = new pending_picture;
  return *p;
}

}  // namespace

void assemble_frame(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                    int frame_start) {
  pending_picture& p = pending();
  varn::buffer& buf = *p.buffer.payload;
  if (frame_start) {
    if (p.open && buf.size > 0 && !p.broken) on_video_frame(p.stream, p.codec, buf.data, buf.size, p.kind, p.pts);
    buf.size = 0;
    p.open = false;
    p.broken = false;
    if (kind == 2) {
      on_video_frame(stream, codec, data, length, kind, pts);
      return;
    }
    p.open = true;
    p.stream = stream;
    p.codec = codec;
    p.kind = kind;
    p.pts = pts;
  } else if (!p.open) {
    // A continuation without its first piece (the loop started mid-picture)
    // cannot be decoded; it is not worth delivering.
    return;
  }
  // append grows the block to exactly the new length; on failure it has
  // logged, and the picture is dropped rather than delivered cut short.
  if (!buf.append(data, length)) p.broken = true;
}

void discard_pending_frame() {
  pending_picture& p = pending();
  p.buffer.payload->size = 0;
  p.open = false;
  p.broken = false;
}
