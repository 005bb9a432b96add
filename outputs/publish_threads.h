// The per-stream publishing threads: "rtmp<i>" drains the RTMP queue into the
// stream's RTMP or RTSP push, "srt<i>" the SRT publish queue into the SRT
// caller, "hls.publish<i>" the HLS queue into the HTTPS upload.
#pragma once
#include "core/buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The stream's rtmp/rtsp push slot as the "rtmp" thread writes it. Installed
// by the output manager; called on the stream's "rtmp" thread only.
class push_slot_port {
 public:
  virtual ~push_slot_port() = default;
  virtual int write_video(int index, const uint8_t* data, size_t len, int kind, uint64_t pts) = 0;
  virtual int write_audio(int index, const uint8_t* data, size_t len, uint64_t pts) = 0;
  virtual std::string url(int index) = 0;
  virtual bool audio_only(int index) = 0;
};

// The stream's SRT caller; called on the stream's "srt" thread only.
class srt_caller_port {
 public:
  virtual ~srt_caller_port() = default;
  virtual int send(int index, const uint8_t* data, size_t len) = 0;  // 0 = sent
  virtual void close(int index) = 0;
  // Connects as a caller to uri (default port when it names none).
  virtual int open_caller(int index, const std::string& uri, int default_port) = 0;
};

// The stream's HTTPS HLS uploader; called on the stream's "hls.publish" thread only.
class hls_upload_port {
 public:
  virtual ~hls_upload_port() = default;
  // >= 0 when connected (a connected uploader answers at once).
  virtual int open(int index, const std::string& uri) = 0;
  // < 0 when the upload was refused.
  virtual int send(int index, const varn::shared_buffer& segment) = 0;
  virtual void close(int index) = 0;
};

// Installed once at start-up by their owners (nullptr: not available; the
// threads then treat every send as failed). The ports must outlive the threads.
void set_push_slot_port(push_slot_port* port);
void set_srt_caller_port(srt_caller_port* port);
void set_hls_upload_port(hls_upload_port* port);
// Called with (index, state) where the OLED panel is kept informed.
void set_publish_panel_hook(void (*hook)(int index, int state));

// Main thread, from muxer_manager::start_stream / stop_stream.
struct publish_threads_wanted {
  bool rtmp = false;  // rtmp_enable or rtmp_publish_enable
  bool srt = false;   // srt_publish_enable
  bool hls = false;   // hls_publish_enable
};
void publish_start_stream(int index, const publish_threads_wanted& wanted);
// Stops the threads (waits 5 s for rtmp and srt, 15 s for hls, then leaves a
// late one to end by itself) and empties the RTMP and HLS queues; the SRT
// queue keeps its chunks for the next cycle.
void publish_stop_stream(int index);

// The result of the stream's last push write: 0 ok, -1 not started, else the
// libav error of the failed write. Set to -1 by muxer_manager::start_stream.
int muxer_get_rtmp_state(int index);
void set_rtmp_state(int index, int state);

// Producers, main thread. Each copies the bytes and drops them when the queue is full.
void publish_queue_rtmp_video(int index, const uint8_t* data, size_t len, int kind, uint64_t pts);
// item from make_rtmp_audio_item; its payload is shared between the streams' queues.
void publish_queue_rtmp_audio(int index, const varn::shared_buffer& item);
void publish_queue_srt(int index, const uint8_t* data, size_t len);
// A finished HLS segment, queued when the stream's hls_publish_enable is set.
void muxer_push_hls_segment(int index, const varn::shared_buffer& segment);

// Writes one RTMP queue item to the push slot ("rtmp" thread). A failure
// empties the queue, so the push resumes at the next parameter-set block.
int write_rtmp_packet(int index, const varn::shared_buffer& item);
