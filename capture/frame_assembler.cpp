// The assembly buffer of the capture loop.
#include "capture/frame_assembler.h"

#include "capture/frame_router.h"
#include "core/buffer.h"
#include "core/codec/nal_scan.h"
#include "core/lent_block.h"
#include "core/log.h"

#include <utility>

namespace {

constexpr int jpeg_streams = 9;

struct pending_picture {
  varn::shared_buffer buffer;  // grows to the largest picture seen, never shrinks
  // JPEG pictures are assembled in blocks of their own, two per stream, which
  // are lent to the sinks: the snapshot cache keeps them instead of a copy. A
  // block still lent is never written again: the spare takes its place, or a
  // new block when the spare is lent too. A stream's two settle into taking
  // turns with its cache entry.
  varn::lent_block jpeg[jpeg_streams];
  varn::lent_block jpeg_spare[jpeg_streams];
  bool in_jpeg = false;        // the open picture is in jpeg[stream]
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

varn::buffer& jpeg_block_to_fill(pending_picture& p) {
  varn::lent_block& block = p.jpeg[p.stream];
  if (!block.idle()) {
    std::swap(block, p.jpeg_spare[p.stream]);
    if (!block.idle()) block = varn::lent_block();
  }
  return block.block();
}

// The block the open picture is assembled in.
varn::buffer& open_block(pending_picture& p) { return p.in_jpeg ? p.jpeg[p.stream].block() : *p.buffer.payload; }

// Hands the finished picture to the sinks: a JPEG lent in its block, anything
// else by its bytes.
void deliver(pending_picture& p) {
  if (!p.in_jpeg) {
    if (p.buffer.size() > 0) on_video_frame(p.stream, p.codec, p.buffer.data(), p.buffer.size(), p.kind, p.pts);
    return;
  }
  varn::lent_block& block = p.jpeg[p.stream];
  if (block.block().size == 0) return;
  varn::shared_buffer lent = block.lend();
  on_video_frame(p.stream, p.codec, lent.data(), lent.size(), p.kind, p.pts, &lent);
}

}  // namespace

void assemble_frame(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                    int frame_start) {
  pending_picture& p = pending();
  if (frame_start) {
    if (p.open && !p.broken) deliver(p);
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
    p.in_jpeg = codec == codec_id_mjpeg && stream >= 0 && stream < jpeg_streams;
    varn::buffer& fill = p.in_jpeg ? jpeg_block_to_fill(p) : *p.buffer.payload;
    fill.size = 0;
  } else if (!p.open) {
    // A continuation without its first piece (the loop started mid-picture)
    // cannot be decoded; it is not worth delivering.
    return;
  }
  // append grows the block to exactly the new length; on failure it has
  // logged, and the picture is dropped rather than delivered cut short.
  if (!open_block(p).append(data, length)) p.broken = true;
}

void discard_pending_frame() {
  pending_picture& p = pending();
  p.buffer.payload->size = 0;  // the JPEG block is emptied when next filled: the cache may hold it
  p.open = false;
  p.broken = false;
}
