// The libavformat implementation of i_muxer: one output context per open slot.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "outputs/i_muxer.h"
#include "outputs/output_types.h"
#include "outputs/packet_guard.h"
#include "outputs/rtp_instants.h"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;
struct AVPacket;

class ffmpeg_muxer : public i_muxer {
 public:
  ffmpeg_muxer();
  ~ffmpeg_muxer() override;
  ffmpeg_muxer(const ffmpeg_muxer&) = delete;
  ffmpeg_muxer& operator=(const ffmpeg_muxer&) = delete;

  int open(const muxer_params& params) override;
  int write_video(const uint8_t* data, size_t length, int kind, int64_t pts) override;
  int write_audio(const uint8_t* data, size_t length, int64_t pts) override;
  int write_data(const uint8_t* data, size_t length) override;
  int flush() override;

 private:
  int open_steps(const char*& step);
  bool add_video_stream();
  bool add_audio_stream();
  bool add_ts_stream();
  void set_origin(int64_t pts);
  void carry_time(const AVStream* st, int64_t t);
  int64_t stream_time(AVStream* st, int64_t relative, int64_t& last);
  static int64_t duration(int64_t t, int64_t previous, int64_t frame);
  int64_t frame_ticks(const AVStream* st) const;
  void note_mended(const AVPacket* pkt, int64_t moved);
  AVPacket* blank_packet();
  int write_packet(AVPacket* pkt);
  // Fragmented MP4: a stream's packet waits for the next one, whose time
  // gives its duration.
  struct held_packet {
    AVPacket* pkt = nullptr;
    bool held = false;
    int64_t fallback = 0;  // its duration if nothing follows it
  };
  int write_with_duration(held_packet& h, AVPacket* pkt, int64_t previous, int64_t frame);
  int write_held(held_packet& h, int64_t duration);
  void frame_written();
  void arm_io_deadline();
  void release();
  static int interrupt_cb(void* opaque);
  static int write_cb(void* opaque, uint8_t* buf, int size);

  AVFormatContext* ctx_ = nullptr;
  AVIOContext* io_ = nullptr;  // our write context (callback outputs) or the RTMP connection
  AVStream* video_ = nullptr;
  AVStream* audio_ = nullptr;
  AVStream* data_ = nullptr;
  AVPacket* packet_ = nullptr;  // every write's packet, left blank between writes
  int audio_codec_id_ = 0;
  muxer_params params_;
  const output_type_info* row_ = nullptr;
  std::string target_;  // URL or real path handed to libavformat
  // Last time written on each stream, in its time base; INT64_MIN (no
  // value) before the first.
  int64_t last_video_ = INT64_MIN;
  int64_t last_audio_ = INT64_MIN;
  bool header_written_ = false;
  bool direct_ = false;  // written with av_write_frame, not through the interleaving queue
  bool origin_set_ = false;
  int64_t origin_ = 0;
  int64_t audio_floor_ = INT64_MIN;  // sound before this (relative) time is left out
  held_packet held_video_, held_audio_;
  packet_guard guard_;
  rtp_instants instants_;  // RTP outputs of the RTSP server: what each packet's time names
  int64_t next_mend_log_us_ = 0;  // monotonic; mended packets are logged at most once a period
  uint64_t far_moves_ = 0;         // packets moved by a frame or more
  uint64_t far_moves_logged_ = 0;
  // TS output: bytes at the start of the write buffer already handed on as a
  // frame's tail (reset whenever the buffer is written out).
  size_t tail_told_ = 0;
  // Monotonic microseconds after which blocking network I/O is abandoned; 0 = none.
  std::atomic<int64_t> io_deadline_us_{0};
};
