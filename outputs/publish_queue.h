// The per-stream publishing queues and their caps: the main thread produces,
// the stream's publishing thread consumes. A full queue drops the new item.
#pragma once
#include "core/buffer.h"
#include "core/shared_buffer_queue.h"

#include <cstddef>
#include <cstdint>

constexpr size_t rtmp_queue_cap = 500;  // video pictures and AAC/MP3 frames
constexpr size_t srt_queue_cap = 300;   // MPEG-TS chunks of the ts output
constexpr size_t hls_queue_cap = 30;    // finished HLS segments

// What an RTMP queue item carries, in its `media` field.
enum rtmp_item_media : int { rtmp_item_video = 1, rtmp_item_audio = 2 };

// Appends when the queue holds fewer than cap items; false when dropped.
// One producer per queue, so the count can only fall between test and append.
bool push_capped(shared_buffer_queue& queue, const varn::shared_buffer& item, size_t cap);

// Owned copies for the queues; ok is false when memory ran out (the buffer
// has logged it) and the caller drops the item.
varn::owned_copy_result make_rtmp_video_item(int index, const uint8_t* data, size_t len, int kind, uint64_t pts);
varn::owned_copy_result make_rtmp_audio_item(int group, const uint8_t* data, size_t len, uint64_t pts);
varn::owned_copy_result make_srt_chunk_item(int index, const uint8_t* data, size_t len);

// The three queues of each of the nine streams, for the life of the process.
struct stream_queues {
  shared_buffer_queue rtmp;
  shared_buffer_queue srt;
  shared_buffer_queue hls;
};
stream_queues& publish_queues(int index);  // index 0..8
