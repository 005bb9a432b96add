// Publishing queues: caps, item shapes and the per-stream set.
#include "outputs/publish_queue.h"

bool push_capped(shared_buffer_queue& queue, const varn::shared_buffer& item, size_t cap) {
  if (queue.count() >= cap) return false;
  queue.push(item);
  return true;
}

varn::owned_copy_result make_rtmp_video_item(int index, const uint8_t* data, size_t len, int kind, uint64_t pts) {
  auto r = varn::make_owned_copy(data, len);
  r.buf.stream = index;
  r.buf.kind = kind;
  r.buf.pts = pts;
  r.buf.media = rtmp_item_video;
  return r;
}

varn::owned_copy_result make_rtmp_audio_item(int group, const uint8_t* data, size_t len, uint64_t pts) {
  auto r = varn::make_owned_copy(data, len);
  r.buf.stream = group;
  r.buf.pts = pts;
  r.buf.media = rtmp_item_audio;
  return r;
}

varn::owned_copy_result make_srt_chunk_item(int index, const uint8_t* data, size_t len) {
  auto r = varn::make_owned_copy(data, len);
  r.buf.stream = index;
  return r;
}

stream_queues& publish_queues(int index) {
  // Never destroyed: a publishing thread given up on at stop may still hold
  // its stream's queues when the process exits.
  static stream_queues* all = new stream_queues[9];
  return all[index < 0 || index > 8 ? 0 : index];
}
