// One container output of a stream: lazy open on the first opening frame, retry pause, one mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "outputs/follow_on.h"
#include "outputs/hls_segment_bounds.h"
#include "outputs/i_muxer.h"
#include "outputs/muxer_params.h"
#include "outputs/output_carry.h"

// Opens after a failed open are skipped for this many opening frames.
constexpr int open_retry_frames = 20;

class muxer_slot {
 public:
  muxer_slot() = default;
  muxer_slot(const muxer_slot&) = delete;
  muxer_slot& operator=(const muxer_slot&) = delete;

  // Main thread, between cycles. The open muxer, if any, is left alone.
  void set_params(const muxer_params& params);
  // Destroys the muxer (which finishes its container); the parameters stay.
  void close();

  // Main thread: read without the mutex (the main thread alone sets the parameters).
  int audio_codec() const { return params_.audio_codec; }
  int type() const { return params_.type; }
  bool enabled() const { return params_.enable != 0; }
  // Any thread (the rtmp thread asks for these): copies taken under the mutex.
  int audio_only();
  std::string url();

  // Main thread, or the stream's rtmp thread for the push slot. Data is lent.
  // write_video is nonzero when the output is not open after it (a write
  // failed, the container was closed, a delta picture found nothing open).
  int write_video(const uint8_t* data, size_t length, int kind, int64_t pts);
  int write_audio(const uint8_t* data, size_t length, int64_t pts);
  int write_data(const uint8_t* data, size_t length);

  // Any thread holding no slot: flushes what the container holds and runs
  // then() under the slot's mutex, between two of the output's writes.
  void flush_then(void (*then)());

  // The output can never carry its parameters (no H.265 in FLV, nothing to carry).
  bool refused() const { return refused_.load(std::memory_order_relaxed); }
  bool is_open();
  int open_retry_countdown();

 private:
  int open_locked(const uint8_t* data, size_t length);
  // Judges the container about to open against the last one opened
  // (params_.verdict, which the muxer hands on with its header) and returns
  // what it holds, to keep once it has opened.
  container_tracks judge_next_container();
  int write_rtp_key_picture(const uint8_t* data, size_t length, int64_t pts);
  // splitter_seconds: the segment time as the settings hold it now.
  int cut_hls_segment(int64_t pts, uint32_t splitter_seconds);
  // 1: the record file was cut (the block is done), 0: go on.
  int cut_record_file(int64_t pts, bool& go_open);

  // Handed from each container to the next for the outputs that carry on
  // (output_carries_on); kept across cycles, under the mutex. Declared
  // before the muxer, whose end writes into it.
  output_carry carry_;
  std::unique_ptr<i_muxer> muxer_;
  std::mutex mutex_;
  int open_retry_countdown_ = 0;
  muxer_params params_;
  uint64_t hls_segment_start_pts_ = 0;
  uint64_t hls_last_key_pts_ = 0;  // of the cycle's last parameter-set block, 0 before one
  // The key picture interval of the cycle's stream, in pictures, and its
  // frame rate (set_params runs under the configuration's lock).
  uint32_t hls_gop_frames_ = 0;
  uint32_t hls_frame_rate_ = 0;
  // How long the HLS output's segments may last: the cycle's key picture
  // interval and frame rate, and the segment time as the last parameter-set
  // block found it (a setter's change applies from the next cut).
  hls_segment_bounds hls_bounds_;
  // The target duration the current segment began under.
  uint32_t hls_segment_target_ = 0;
  // The slot cuts HLS segments: write_video reads the segment time before it
  // takes the mutex, as set_params takes the two locks the other way round.
  std::atomic<bool> cuts_hls_{false};
  int64_t hls_last_pts_ = 0;  // of the last picture written to the HLS output
  std::atomic<bool> refused_{false};
  // What the last container opened held, for the verdict on the next one
  // (outputs/follow_on.h); kept across cycles.
  std::optional<container_tracks> last_tracks_;
};

// Test builds only: a fake muxer behind the slots; nullptr restores create_ffmpeg_muxer.
using muxer_factory = std::unique_ptr<i_muxer> (*)();
void set_muxer_factory_for_tests(muxer_factory factory);

// The recorder's cut: closes the current record file so the next bytes start a new one.
void stop_recording();
