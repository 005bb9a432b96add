// One software audio encoder: queued PCM periods, rate conversion into a
// staging ring, and frames of the configured codec handed to their router.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "capture/audio/audio_encoders.h"
#include "capture/audio/pts_smoother.h"
#include "capture/audio/rate_converter.h"
#include "capture/audio/speech_preprocess.h"
#include "core/buffer.h"
#include "core/codec/codec_codes.h"
#include "core/circular_buffer.h"
#include "platform/aac_encoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct shine_global_flags;

// Bit rate with its kbit/s snapped up to the next MPEG audio rate.
void snap_mp3_bitrate(int& bit_rate);

// Periods a queue holds before new ones are dropped.
constexpr size_t audio_queue_limit = 500;

class audio_encoder {
 public:
  audio_encoder() = default;
  ~audio_encoder();
  audio_encoder(const audio_encoder&) = delete;
  audio_encoder& operator=(const audio_encoder&) = delete;

  void open(int group, int input_rate, int output_rate, int bit_rate, int codec);
  void close();
  // Capture thread: copies one period onto the queue.
  void push(const uint8_t* data, size_t length, uint64_t pts);
  // Main thread: encodes what is queued; the primary also feeds the G.711 path.
  void pump(bool primary);
  void encode(const uint8_t* data, size_t length, uint64_t pts);

  int codec() const { return codec_; }
  int output_rate() const { return output_rate_; }
  size_t queued() const;
  // Whether frames of the opened codec can come out.
  bool ready() const;
  // Opus extradata: -1 unless an Opus context is open and it fits.
  int opus_extradata(uint8_t* destination, int& length) const;

 private:
  void open_aac(int bit_rate);
  void open_mp3(int bit_rate);
  void open_mp2(int bit_rate);
  int open_avcodec_encoder(int bit_rate, int rate);
  void open_opus(int bit_rate);
  // Samples per channel in one frame of the opened codec.
  int frame_samples() const;
  void encode_aac(const uint8_t* frame, uint64_t pts);
  void encode_mp3(const uint8_t* frame, uint64_t pts);
  void encode_avcodec(AVCodecContext* ctx, int codec, const uint8_t* frame, int samples, uint64_t pts);
  void encode_ac3(const uint8_t* frame, uint64_t pts);

  circular_buffer staging_;
  rate_converter converter_;
  int output_rate_ = 44100;
  int codec_ = 0;
  aacenc_config aac_{};
  varn::shared_buffer aac_memory_;
  bool aac_open_ = false;
  shine_global_flags* shine_ = nullptr;
  int shine_samples_ = 0;
  AVCodecContext* mp2_ = nullptr;
  int mp2_samples_ = 0;
  AVCodecContext* ac3_ = nullptr;
  int ac3_samples_ = 0;
  SwrContext* ac3_swr_ = nullptr;
  std::vector<float> ac3_left_;
  std::vector<float> ac3_right_;
  AVCodecContext* opus_ = nullptr;
  int opus_samples_ = 0;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  pts_smoother smoother_;
  speech_preprocessor preprocess_;
  int group_ = 0;
  std::list<varn::shared_buffer> queue_;
  size_t queue_length_ = 0;
  mutable std::recursive_mutex queue_lock_;
  // Scratch of the pump and encoder, grown to the largest period seen.
  std::vector<uint32_t> units_;
  std::vector<uint32_t> converted_;
  std::vector<uint8_t> frame_bytes_;
  std::vector<int16_t> left_;
  std::vector<int16_t> right_;
  std::vector<uint8_t> output_;
};

// The pair of group 0: the configured codec and, for FLV/RTMP while that is
// MP2, AC-3 or Opus, a second encoder making AAC (opened only then).
struct audio_encoder_pair {
  audio_encoder primary;
  std::atomic<bool> feed_secondary{false};
  audio_encoder secondary;
};
