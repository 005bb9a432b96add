// Queue, pump and framing of one audio encoder; the codecs themselves are in
// audio_codecs.cpp.
#include "capture/audio/audio_encoder.h"

#include <algorithm>
#include <cstring>

#include "capture/audio/audio_rates.h"
#include "capture/audio/g711.h"
#include "core/config/config.h"
#include "core/log.h"
#include "core/stats.h"

// Raises a rate that lies between two table entries to the upper one: 100000 is 100 kbit, between
// 96 and 112, and becomes 112000. Entries of the table and values outside 32 to 320 keep their
// kbit value; fractions of a kbit are cut off.
void snap_mp3_bitrate(int& bit_rate) {
  static const int kbits[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  int kbit = bit_rate / 1000;
  for (size_t i = 0; i + 1 < sizeof kbits / sizeof kbits[0]; ++i)
    if (kbit > kbits[i] && kbit < kbits[i + 1]) kbit = kbits[i + 1];
  bit_rate = kbit * 1000;
  log_info("mp3:%d", bit_rate);
}

audio_encoder::~audio_encoder() { close(); }

void audio_encoder::open(int group, int input_rate, int output_rate, int bit_rate, int codec) {
  if (input_rate <= 0) input_rate = 48000;
  if (output_rate <= 0) output_rate = 44100;
  // Set before the switch, because the open methods read output_rate_ and open_aac also reads
  // codec_.
  output_rate_ = output_rate;
  codec_ = codec;
  group_ = group;
  switch (codec) {
    case audio_codec_mp3:
      snap_mp3_bitrate(bit_rate);
      open_mp3(bit_rate);
      break;
    case audio_codec_mp2:
      snap_mp3_bitrate(bit_rate);
      open_mp2(bit_rate);
      break;
    case audio_codec_ac3:
      if (open_avcodec_encoder(bit_rate, output_rate) != 0) log_error("ac3 encoder open failed");
      break;
    case audio_codec_opus:
      open_opus(bit_rate);
      break;
    default:
      open_aac(bit_rate);
      break;
  }
  rate_converter_init(converter_, input_rate, output_rate);
  smoother_ = pts_smoother{};
}

// Called with one captured period. When the queue is full the new period is dropped without a log
// line and the older ones stay.
void audio_encoder::push(const uint8_t* data, size_t length, uint64_t pts) {
  {
    std::lock_guard<std::recursive_mutex> lock(queue_lock_);
    // An early test that saves the copy. The copy is made without the lock, so the limit is tested
    // again before the period is added.
    if (queue_length_ >= audio_queue_limit) return;
  }
  varn::owned_copy_result copy = varn::make_owned_copy(data, length);
  if (!copy.ok) return;
  copy.buf.pts = pts;
  std::lock_guard<std::recursive_mutex> lock(queue_lock_);
  if (queue_length_ >= audio_queue_limit) return;
  queue_.push_back(copy.buf);
  queue_length_++;
}

size_t audio_encoder::queued() const {
  std::lock_guard<std::recursive_mutex> lock(queue_lock_);
  return queue_length_;
}

void audio_encoder::pump(bool primary) {
  size_t n;
  {
    std::lock_guard<std::recursive_mutex> lock(queue_lock_);
    // Only the periods present now are handled, so a producer that keeps pushing cannot hold the
    // caller in this loop.
    n = queue_length_;
  }
  const group_config& g = group_cfg();
  for (size_t i = 0; i < n; ++i) {
    varn::shared_buffer period;
    {
      // The lock covers just the removal, so push() never waits for an encoder.
      std::lock_guard<std::recursive_mutex> lock(queue_lock_);
      if (queue_.empty()) break;
      period = queue_.front();
      queue_.pop_front();
      queue_length_--;
    }
    uint8_t* data = period.payload->data;
    // Cuts the length to whole stereo frames of 4 bytes: 4098 becomes 4096, which is 1024 frames.
    size_t length = period.size() & ~size_t(3);
    size_t frames = length / 4;
    if (frames == 0) continue;
    left_.resize(frames);
    right_.resize(frames);
    for (size_t f = 0; f < frames; ++f) {
      std::memcpy(&left_[f], data + f * 4, 2);
      std::memcpy(&right_[f], data + f * 4 + 2, 2);
    }
    if (preprocess_wanted(g)) {
      int rate = audio_capture_rate(g);
      preprocess_.period(g, rate > 0 ? rate : 48000, left_.data(), right_.data(), int(frames));
      // The processed channels go back into the period, which is push()'s own copy, so encode()
      // sees the processed sound.
      for (size_t f = 0; f < frames; ++f) {
        std::memcpy(data + f * 4, &left_[f], 2);
        std::memcpy(data + f * 4 + 2, &right_[f], 2);
      }
    }
    encode(data, length, period.pts);
    // G.711 gets the left channel alone: half of the stereo bytes, so 2048 for a period of 4096.
    if (primary) g711_output_push(0, left_.data(), length / 2, period.pts);
  }
}

void audio_encoder::encode(const uint8_t* data, size_t length, uint64_t pts) {
  size_t frames = length / 4;
  converted_.clear();
  converted_.reserve(rate_converter_max_output(converter_, frames));
  // The period is copied out as whole stereo frames, whatever its alignment.
  units_.resize(frames);
  if (frames > 0) std::memcpy(units_.data(), data, frames * 4);
  rate_convert(converter_, units_.data(), frames, converted_);
  // Frames still waiting from earlier periods start before this period does.
  const int64_t waiting = int64_t(staging_.used() / 4);
  size_t bytes = converted_.size() * 4;
  // A non-zero result means the data did not fit; the ring is doubled until it does. If it cannot
  // grow, this period's converted samples are dropped.
  while (bytes > 0 && staging_.write(converted_.data(), bytes) != 0) {
    if (!staging_.double_buffer()) {
      log_error("audio staging ring cannot grow; %zu bytes dropped", bytes);
      return;
    }
  }
  int samples = frame_samples();
  size_t frame_size = size_t(samples) * 4;
  frame_bytes_.resize(frame_size);
  bool smooth = box_cfg().av_sync_strategy == 1;
  bool not_first = false;
  // Periods and codec frames differ in length. Without rate conversion a 4096-byte period does not
  // fill an MP3 frame of 1152 * 4 = 4608 bytes; after the second, 8192 bytes give one frame and
  // 3584 wait for the next call.
  for (int64_t k = 0; staging_.used() >= frame_size; ++k) {
    staging_.read(frame_bytes_.data(), frame_size);
    uint64_t ts;
    if (smooth) {
      ts = smooth_audio_pts(smoother_, pts, samples, output_rate_, not_first, converter_);
    } else {
      // The capture time of the frame's first sample, so that frames of a
      // codec whose frame is not one period long still follow one another
      // at their own duration.
      int64_t offset = (k * samples - waiting) * 90000 / output_rate_;
      // With 1024-sample frames at 48000 Hz and 512 samples waiting, the first offset is -512 *
      // 90000 / 48000 = -960 and the second +960. A negative offset larger than pts gives 0
      // instead of wrapping round.
      ts = offset < 0 && uint64_t(-offset) > pts ? 0 : pts + uint64_t(offset);
    }
    // Tells the smoother that the following frames come from the same period as the first.
    not_first = true;
    stats_audio_frame(group_, ts);
    switch (codec_) {
      case audio_codec_mp3:
        encode_mp3(frame_bytes_.data(), ts);
        break;
      case audio_codec_mp2:
        encode_avcodec(mp2_, codec_, frame_bytes_.data(), samples, ts);
        break;
      case audio_codec_ac3:
        encode_ac3(frame_bytes_.data(), ts);
        break;
      case audio_codec_opus:
        encode_avcodec(opus_, codec_, frame_bytes_.data(), samples, ts);
        break;
      default:
        encode_aac(frame_bytes_.data(), ts);
        break;
    }
    if (ts - 5400 > pts) break;
  }
}
