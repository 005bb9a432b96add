// The codecs behind audio_encoder: the platform AAC library, shine for MP3 and
// libavcodec for MP2, AC-3 and Opus. Encoded output reaches its router only
// when the library reports success.
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <shine/layer3.h>
}

#include "capture/audio/audio_encoder.h"
#include "capture/frame_router.h"
#include "core/log.h"

namespace {

// One lock for all encoders in the process. open_mp3, close and encode_mp3 hold it while they use
// the shine handle, so the handle cannot be closed in the middle of a frame.
std::recursive_mutex shine_lock;

const char* av_error_text(int err, char* text, size_t size) {
  // Writes into the caller's buffer and returns it, so the call can stand directly among the
  // arguments of a log line.
  av_strerror(err, text, size);
  return text;
}

// Smallest bit rate of the MPEG version of `rate` that is at least kbit.
int shine_bitrate_for(int rate, int kbit) {
  static const int mpeg1[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int mpeg2[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int mpeg25[] = {8, 16, 24, 32, 40, 48, 56, 64};
  // shine numbers its sample rates by MPEG version: 0 to 2 are MPEG-1, 3 to 5 MPEG-2, 6 to 8
  // MPEG-2.5. So 22050 Hz gives index 3 and the second table, where 100 kbit becomes 112.
  int index = shine_find_samplerate_index(rate);
  if (index < 0) {
    log_error("shine_find_samplerate_index error freq = %d", rate);
    // The rate is unknown to shine; the value passes through unchanged and shine_check_config in
    // open_mp3 refuses the pair.
    return kbit;
  }
  const int* list = index < 3 ? mpeg1 : index < 6 ? mpeg2 : mpeg25;
  size_t count = index < 3 ? 14 : index < 6 ? 14 : 8;
  for (size_t i = 0; i < count; ++i)
    if (list[i] >= kbit) return list[i];
  // Reached when the request exceeds the whole table: 96 kbit at 8000 Hz finds nothing in the
  // MPEG-2.5 list and becomes 64.
  return index < 3 ? 128 : 64;
}

// Finds, allocates and opens a stereo encoder context; null after logging.
AVCodecContext* open_context(const AVCodec* codec, int profile, int bit_rate, int rate, AVSampleFormat format,
                             int compression_level) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) {
    log_error("avcodec_alloc_context3 failed!");
    return nullptr;
  }
  ctx->codec_type = AVMEDIA_TYPE_AUDIO;
  ctx->profile = profile;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->bit_rate = bit_rate;
  ctx->sample_rate = rate;
  ctx->sample_fmt = format;
  // A negative level keeps the codec's default, as for MP2 and AC-3; 0 is a real level, which Opus
  // asks for.
  if (compression_level >= 0) ctx->compression_level = compression_level;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    log_error("avcodec_open2 failed");
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// aac_open_ turns true only after the size query, the setup and the open have all succeeded; each
// earlier return leaves it false, and ready() reports that.
void audio_encoder::open_aac(int bit_rate) {
  // Clears the settings and the status of the previous cycle, so that fields not set below are
  // zero.
  std::memset(&aac_, 0, sizeof aac_);
  aac_.sample_rate = uint32_t(output_rate_);
  aac_.src_numCh = 2;
  aac_.bitRate = uint32_t(bit_rate);
  aac_.quantizerQuality = 2;
  aac_.tns = 1;
  aac_.ffType = 't';
  aac_.encMode = codec_ == audio_codec_aac_mode1 ? 1 : codec_ == audio_codec_aac_mode3 ? 3 : 0;
  aac_.sample_rate_copy = uint32_t(output_rate_);
  aac_open_ = false;
  // A negative size means that the library rejects this combination of rate, bit rate and mode.
  int size = aacenc_get_mem_size(2, aac_.sample_rate, aac_.bitRate, aac_.encMode);
  if (size < 0) {
    log_error(
        "Invalid AAC encoder configuration:\n       Sample Rate: %u\n    Source Channel: %d\n          Bit Rate: %u\n"
        " Quantizer Quality: %u\n               tns: %u\n               crc: %u\n               pns: %u\n"
        "  Transport Format: %c\n       Encode Mode: %d\n   Perceptual Mode: %hhu",
        aac_.sample_rate, aac_.src_numCh, aac_.bitRate, aac_.quantizerQuality, aac_.tns, aac_.crc, aac_.pns,
        aac_.ffType, aac_.encMode, aac_.perceptual_mode);
    log_error("aac encoder open failed");
    return;
  }
  varn::buffer& memory = *aac_memory_.payload;
  // The working memory is not released by close(), so a later open reuses it and grows it only
  // when the new configuration needs more.
  if (memory.capacity < size_t(size) && !memory.reserve(size_t(size))) {
    log_error("aac encoder open failed");
    return;
  }
  aac_.codec_lib_mem_adr = memory.data;
  aac_.codec_lib_mem_size = size;
  aacenc_setup(&aac_);
  if (aac_.ErrorStatus != 0) {
    log_error("aacenc_setup: error_msg = 0x%x", aac_.ErrorStatus);
    log_error("aac encoder open failed");
    return;
  }
  aacenc_open(&aac_);
  if (aac_.ErrorStatus != 0) {
    log_error("aacenc_open: error_msg = 0x%x", aac_.ErrorStatus);
    log_error("aac encoder open failed");
    return;
  }
  aac_open_ = true;
}

// Takes bits per second, while shine counts in kbit. An encoder that is already open is kept as it
// is; a new rate or bit rate takes effect only after close().
void audio_encoder::open_mp3(int bit_rate) {
  shine_config_t config;
  shine_set_config_mpeg_defaults(&config.mpeg);
  config.wave.channels = PCM_STEREO;
  config.wave.samplerate = output_rate_;
  config.mpeg.mode = JOINT_STEREO;
  config.mpeg.bitr = shine_bitrate_for(output_rate_, bit_rate / 1000);
  if (shine_check_config(output_rate_, config.mpeg.bitr) < 0)
    log_error("Unsupported samplerate %d/bitrate %d configuration.", output_rate_, config.mpeg.bitr);
  std::lock_guard<std::recursive_mutex> lock(shine_lock);
  if (shine_) return;
  // shine refuses what it cannot encode; then this cycle has no MP3 frames.
  if (shine_check_config(output_rate_, config.mpeg.bitr) < 0) return;
  shine_ = shine_initialise(&config);
  // Counts the samples of both channels: 2 * 1152 = 2304 for MPEG-1 rates, 2 * 576 = 1152 for the
  // lower ones. It is 0 when shine gave no encoder.
  shine_samples_ = shine_ ? shine_samples_per_pass(shine_) * 2 : 0;
}

// Keeps a context that is already open, so changed parameters need a close() first.
void audio_encoder::open_mp2(int bit_rate) {
  if (mp2_) return;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP2);
  if (!codec) {
    log_error("avcodec_find_encoder failed!");
  } else {
    mp2_ = open_context(codec, 131, bit_rate, output_rate_, AV_SAMPLE_FMT_S16, -1);
  }
  if (!mp2_) {
    log_error("mp2 encoder open failed");
    return;
  }
  // libavcodec sets frame_size while opening. It counts samples per channel; the stored value
  // counts both, 1152 * 2 = 2304, which ready() compares with.
  mp2_samples_ = mp2_->frame_size * 2;
  log_debug("%s:%d frame_size=%d", "open", 65, mp2_samples_);
}

// Opens the AC-3 encoder and what it needs for its input: the encoder takes planar float, while
// the captured audio is interleaved S16.
int audio_encoder::open_avcodec_encoder(int bit_rate, int rate) {
  if (ac3_) return 0;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AC3);
  if (!codec) {
    log_error("avcodec_find_encoder failed!");
    return -1;
  }
  ac3_ = open_context(codec, 20, bit_rate, rate, AV_SAMPLE_FMT_FLTP, -1);
  if (!ac3_) return -1;
  ac3_samples_ = ac3_->frame_size * 2;
  log_debug("%s:%d frame_size=%d", "open", 75, ac3_samples_);
  // A mono converter that changes only the sample format. encode_ac3 runs it once per channel; as
  // the rate stays the same it holds back no samples, so one channel cannot leak into the other.
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&ac3_swr_, &mono, AV_SAMPLE_FMT_FLTP, rate, &mono, AV_SAMPLE_FMT_S16, rate, 0, nullptr) <
          0 ||
      !ac3_swr_) {
    log_error("swr_alloc failed");
    return -1;
  }
  // Freeing also nulls ac3_swr_, and ready() and encode_ac3 both refuse to work without it.
  if (swr_init(ac3_swr_) < 0) swr_free(&ac3_swr_);
  // Room for one second of one channel: at 48000 Hz that is 192000 bytes or 48000 floats, far more
  // than the 1536 a frame needs.
  int size = av_samples_get_buffer_size(nullptr, 1, rate, AV_SAMPLE_FMT_FLTP, 0);
  if (size <= 0) {
    log_error("av_samples_get_buffer_size failed");
    return -1;
  }
  ac3_left_.assign(size_t(size) / sizeof(float), 0.0f);
  ac3_right_.assign(size_t(size) / sizeof(float), 0.0f);
  log_debug("%s:swr line size %d", "open", size);
  return 0;
}

void audio_encoder::open_opus(int bit_rate) {
  if (opus_) return;
  // Looked up by name, since a lookup by codec id may return libavcodec's own Opus encoder, which
  // does not take the interleaved S16 used here.
  const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
  if (!codec) {
    log_error("avcodec_find_encoder %s failed!", "..//src/opus_encode_ff5.h");
    log_error("opus encoder open failed");
    return;
  }
  opus_ = open_context(codec, 0, bit_rate, output_rate_, AV_SAMPLE_FMT_S16, 0);
  if (!opus_) {
    log_error("opus encoder open failed");
    return;
  }
  // At 48000 Hz a 20 ms frame has 960 samples per channel, so this becomes 1920.
  opus_samples_ = opus_->frame_size * 2;
  log_debug("opus frame_size=%d", opus_samples_);
  int size = av_samples_get_buffer_size(nullptr, 1, output_rate_, AV_SAMPLE_FMT_S16, 0);
  log_debug("%s: line size %d", "open", size);
  if (size <= 0) {
    log_error("av_samples_get_buffer_size failed");
    log_error("opus encoder open failed");
  }
}

// Can be called repeatedly: the handles are null afterwards and freeing null does nothing. The
// MP3, MP2, AC-3 and Opus openers keep an existing encoder, so this call has to come between two
// configurations.
void audio_encoder::close() {
  {
    std::lock_guard<std::recursive_mutex> lock(shine_lock);
    if (shine_) {
      int written = 0;
      // The frames shine still holds are fetched and dropped; nothing is sent on at closing.
      shine_flush(shine_, &written);
      shine_close(shine_);
      shine_ = nullptr;
    }
    shine_samples_ = 0;
  }
  avcodec_free_context(&mp2_);
  mp2_samples_ = 0;
  swr_free(&ac3_swr_);
  avcodec_free_context(&ac3_);
  ac3_samples_ = 0;
  avcodec_free_context(&opus_);
  opus_samples_ = 0;
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  aac_open_ = false;
  // Left-over samples and queued periods are dropped, so that the next cycle does not begin with
  // audio of this one.
  staging_.clear();
  {
    std::lock_guard<std::recursive_mutex> lock(queue_lock_);
    queue_.clear();
    queue_length_ = 0;
  }
  smoother_ = pts_smoother{};
}

// Samples per channel in one encoded frame. MP3 depends on the rate: an open encoder at 22050 Hz
// has shine_samples_ 1152 and gives 576. The other codecs, and MP3 without an encoder, use the
// fixed value of the codec.
int audio_encoder::frame_samples() const {
  if (codec_ == audio_codec_mp3 && shine_samples_ > 0) return shine_samples_ / 2;
  return audio_codec_frame_samples(codec_);
}

// Compares the counts of both channels together with the frame lengths the encode methods are
// written for. Opus at 24000 Hz, for example, has 480 * 2 = 960 and is not ready.
bool audio_encoder::ready() const {
  switch (codec_) {
    case audio_codec_mp3:
      // One MPEG-1 frame is two granules of 576 samples; MPEG-2 frames are one.
      return shine_ && (shine_samples_ == 2304 || shine_samples_ == 1152);
    case audio_codec_mp2:
      return mp2_ && mp2_samples_ == 2304;
    case audio_codec_ac3:
      return ac3_ && ac3_swr_ && ac3_samples_ == 3072;
    case audio_codec_opus:
      return opus_ && opus_samples_ == 1920;
    default:
      return aac_open_;
  }
}

// On entry length is the room at destination, on success the bytes written. On -1 it is left
// unchanged; an encoder without extradata gives 0 and copies nothing.
int audio_encoder::opus_extradata(uint8_t* destination, int& length) const {
  if (codec_ != audio_codec_opus || !opus_ || length < opus_->extradata_size) return -1;
  if (opus_->extradata_size > 0) std::memcpy(destination, opus_->extradata, size_t(opus_->extradata_size));
  length = opus_->extradata_size;
  return length;
}

void audio_encoder::encode_aac(const uint8_t* frame, uint64_t pts) {
  if (!aac_.codec_lib_mem_adr) return;
  output_.resize(aacenc_max_output);
  aac_.enc_rptr = const_cast<uint8_t*>(frame);
  aac_.enc_wptr = output_.data();
  aacenc_encode(&aac_);
  if (aac_.ErrorStatus != 0) {
    log_error("aacenc_encode: error_msg = 0x%x", aac_.ErrorStatus);
    return;
  }
  // The library reports bits, rounded up here to whole bytes: 2731 bits become 342 bytes. The cap
  // keeps the length inside output_.
  size_t bytes = std::min<size_t>((aac_.nBitsInRawDataBlock + 7) / 8, output_.size());
  if (bytes > 0) on_aac_frame(group_, output_.data(), bytes, pts);
}

void audio_encoder::encode_mp3(const uint8_t* frame, uint64_t pts) {
  int16_t left[1152];
  int16_t right[1152];
  int written = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(shine_lock);
    // Only these two sizes are let through, so at most 1152 samples per channel go into the arrays
    // above.
    if (!shine_ || (shine_samples_ != 2304 && shine_samples_ != 1152)) return;
    const size_t samples = size_t(shine_samples_) / 2;
    for (size_t i = 0; i < samples; ++i) {
      std::memcpy(&left[i], frame + i * 4, 2);
      std::memcpy(&right[i], frame + i * 4 + 2, 2);
    }
    int16_t* channels[2] = {left, right};
    unsigned char* out = shine_encode_buffer(shine_, channels, &written);
    if (!out || written <= 0) {
      if (!out) log_error("shine mp3 encoder error!");
      return;
    }
    // The returned buffer belongs to shine and is reused by its next call, so it is copied while
    // the lock is still held. The router is called after the lock is released.
    output_.assign(out, out + written);
  }
  on_mp3_frame(group_, output_.data(), output_.size(), pts);
}

// Shared by MP2 and Opus, which both take interleaved S16. samples counts one channel, the stored
// frame sizes count two, hence the doubled comparison.
void audio_encoder::encode_avcodec(AVCodecContext* ctx, int codec, const uint8_t* frame, int samples, uint64_t pts) {
  int frame_samples = codec == audio_codec_mp2 ? mp2_samples_ : opus_samples_;
  if (!ctx || frame_samples != samples * 2) return;
  const char* name = codec == audio_codec_mp2 ? "mp2" : "opus";
  if (!frame_) frame_ = av_frame_alloc();
  if (!packet_) packet_ = av_packet_alloc();
  if (!frame_ || !packet_) return;
  // frame_ is reused for every call, so the fields of the previous frame are reset before they are
  // filled again.
  av_frame_unref(frame_);
  frame_->nb_samples = samples;
  frame_->format = AV_SAMPLE_FMT_S16;
  av_channel_layout_copy(&frame_->ch_layout, &ctx->ch_layout);
  frame_->data[0] = const_cast<uint8_t*>(frame);
  frame_->linesize[0] = samples * 4;
  char text[AV_ERROR_MAX_STRING_SIZE];
  int r = avcodec_send_frame(ctx, frame_);
  // The samples belong to the caller. libavcodec has taken its own copy of unreferenced data by
  // now, so the pointer is dropped before it can go stale.
  frame_->data[0] = nullptr;
  if (r < 0) {
    log_error("%s(%d):%s avcodec_send_frame %s", "enc", codec == audio_codec_mp2 ? 92 : 116, name,
              av_error_text(r, text, sizeof text));
    return;
  }
  // One packet is fetched per frame sent. An encoder that has no packet yet also ends here, with a
  // log line and no output.
  r = avcodec_receive_packet(ctx, packet_);
  if (r < 0) {
    log_error("%s(%d):%s avcodec_receive_packet %s", "enc", codec == audio_codec_mp2 ? 105 : 129, name,
              av_error_text(r, text, sizeof text));
    return;
  }
  size_t length = std::min<size_t>(size_t(packet_->size), 4096);
  if (codec == audio_codec_mp2) {
    if (length > 0) on_mp2_frame(group_, packet_->data, length, pts);
  } else {
    on_opus_frame(group_, packet_->data, length, pts);
  }
  av_packet_unref(packet_);
}

void audio_encoder::encode_ac3(const uint8_t* frame, uint64_t pts) {
  const int samples = 1536;
  if (!ac3_ || !ac3_swr_ || ac3_samples_ != samples * 2) return;
  // The planes are sized at the very end of open_avcodec_encoder, so they can be too small if that
  // failed halfway.
  if (ac3_left_.size() < size_t(samples) || ac3_right_.size() < size_t(samples)) return;
  int16_t left[samples];
  int16_t right[samples];
  // Splits the interleaved frame into two channels; memcpy is used because the byte pointer need
  // not be aligned for int16_t.
  for (int i = 0; i < samples; ++i) {
    std::memcpy(&left[i], frame + i * 4, 2);
    std::memcpy(&right[i], frame + i * 4 + 2, 2);
  }
  const uint8_t* in_left[1] = {reinterpret_cast<const uint8_t*>(left)};
  const uint8_t* in_right[1] = {reinterpret_cast<const uint8_t*>(right)};
  uint8_t* out_left[1] = {reinterpret_cast<uint8_t*>(ac3_left_.data())};
  uint8_t* out_right[1] = {reinterpret_cast<uint8_t*>(ac3_right_.data())};
  // A channel that yields fewer than 1536 samples drops the whole frame, without a log line.
  if (swr_convert(ac3_swr_, out_left, samples, in_left, samples) != samples ||
      swr_convert(ac3_swr_, out_right, samples, in_right, samples) != samples)
    return;
  if (!frame_) frame_ = av_frame_alloc();
  if (!packet_) packet_ = av_packet_alloc();
  if (!frame_ || !packet_) return;
  av_frame_unref(frame_);
  frame_->nb_samples = samples;
  frame_->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_copy(&frame_->ch_layout, &ac3_->ch_layout);
  // Planar float has one plane per channel, and linesize gives the size of a single plane: 1536 *
  // 4 = 6144 bytes.
  frame_->data[0] = out_left[0];
  frame_->data[1] = out_right[0];
  frame_->extended_data = frame_->data;
  frame_->linesize[0] = samples * int(sizeof(float));
  char text[AV_ERROR_MAX_STRING_SIZE];
  int r = avcodec_send_frame(ac3_, frame_);
  frame_->data[0] = frame_->data[1] = nullptr;
  if (r < 0) {
    log_error("%s(%d):ac3 avcodec_send_frame %s", "enc", 127, av_error_text(r, text, sizeof text));
    return;
  }
  r = avcodec_receive_packet(ac3_, packet_);
  if (r < 0) {
    log_error("%s(%d):ac3 avcodec_receive_packet %s", "enc", 140, av_error_text(r, text, sizeof text));
    return;
  }
  on_ac3_frame(group_, packet_->data, std::min<size_t>(size_t(packet_->size), 6144), pts);
  av_packet_unref(packet_);
}
