// Host answer to the platform AAC library: libavcodec's AAC-LC encoder behind
// the library's record, each frame given its ADTS header. Encode mode 0 is
// plain AAC-LC of 1024 samples. Modes 1 and 3 take 2048 samples per call and
// answer what a decoder without SBR hears of an HE-AAC stream: the AAC-LC core
// at half the rate, stereo for mode 1 and mono (the parametric-stereo core) for
// mode 3. The outputs describe these modes the same way.
#include "platform/aac_encoder.h"
#include "platform/host/emulator/emu_board_cpu.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Encodes 16-bit stereo PCM to AAC with ADTS headers through libavcodec. The caller's memory block
// is only a key: setup creates or resets the entry for its address, open builds the codec, frame
// and packet, and encode looks the entry up again for each call. Setup must therefore come before
// open, and open before encode; each step reports through ErrorStatus. Mode and sample rate must
// stay the same from setup to encode, because setup fixes the header's values and open the
// codec's.
enum : uint32_t {
  status_ok = 0,
  status_not_setup = 0x10,
  status_open_failed = 0x20,
  status_not_open = 0x30,
  status_encode_failed = 0x40,
  status_bad_config = 0x50,
};

const uint32_t adts_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The position is also the rate code written into the ADTS header, so the order of the table
// matters; 48000 gives 3.
int rate_index(uint32_t rate) {
  for (int i = 0; i < 13; ++i)
    if (adts_rates[i] == rate) return i;
  return -1;
}

struct host_aac {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int rate_index = 0;
  int channels = 2;
  bool half_rate = false;

  // Safe to repeat: the libav free functions accept null and reset each pointer to null.
  void release() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  ~host_aac() { release(); }
};

// The library keeps its state in the caller's memory block; here the block's
// address names an encoder kept in this table.
std::mutex table_lock;
std::map<const uint8_t*, std::unique_ptr<host_aac>> encoders;

// The lock covers only the lookup. The caller uses the encoder after it is released, so calls on
// one memory block must not overlap.
host_aac* find(const aacenc_config* c) {
  std::lock_guard<std::mutex> lock(table_lock);
  auto it = encoders.find(c->codec_lib_mem_adr);
  return it == encoders.end() ? nullptr : it->second.get();
}

bool half_rate_mode(int mode) { return mode == 1 || mode == 3; }

// The rate the AAC-LC core runs at.
uint32_t core_rate(uint32_t rate, int mode) { return half_rate_mode(mode) ? rate / 2 : rate; }

void write_adts_header(uint8_t* out, int index, int channels, size_t frame_length) {
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  // For 48000 Hz stereo, index 3 gives 0x4C; the two low channel bits go into the next byte.
  out[2] = uint8_t((1 << 6) | (index << 2) | ((channels >> 2) & 1));  // AAC LC
  // The 13-bit frame length, header included, is split 2, 8 and 3 bits over three bytes. A length
  // of 300 gives 0, 0x25 and 4, the last stored as 0x9F with the filler bits.
  out[3] = uint8_t(((channels & 3) << 6) | ((frame_length >> 11) & 3));
  out[4] = uint8_t((frame_length >> 3) & 0xFF);
  out[5] = uint8_t(((frame_length & 7) << 5) | 0x1F);
  out[6] = 0xFC;
}

}  // namespace

int aacenc_get_mem_size(int channels, uint32_t sample_rate, uint32_t bit_rate, int encode_mode) {
  emu::board_cpu_scope board;
  if (encode_mode != 0 && encode_mode != 1 && encode_mode != 3) return -1;
  // The core rate must be in the table: 48000 in mode 1 runs at 24000 and passes, 12000 in mode 1
  // would need 6000 and is refused.
  if (channels != 2 || sample_rate % 2 != 0 || rate_index(core_rate(sample_rate, encode_mode)) < 0 || bit_rate == 0)
    return -1;
  return 4096;
}

void aacenc_setup(aacenc_config* c) {
  emu::board_cpu_scope board;
  if (!c->codec_lib_mem_adr || c->codec_lib_mem_size <= 0 || c->src_numCh != 2 ||
      rate_index(core_rate(c->sample_rate, c->encMode)) < 0) {
    c->ErrorStatus = status_bad_config;
    return;
  }
  std::lock_guard<std::mutex> lock(table_lock);
  auto& slot = encoders[c->codec_lib_mem_adr];
  if (!slot) slot = std::make_unique<host_aac>();
  // A repeated setup drops the old codec, so encode answers status_not_open until open is called
  // again.
  slot->release();
  slot->half_rate = half_rate_mode(c->encMode);
  slot->channels = c->encMode == 3 ? 1 : 2;
  slot->rate_index = rate_index(core_rate(c->sample_rate, c->encMode));
  c->ErrorStatus = status_ok;
}

void aacenc_open(aacenc_config* c) {
  emu::board_cpu_scope board;
  host_aac* e = find(c);
  if (!e) {
    c->ErrorStatus = status_not_setup;
    return;
  }
  e->release();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  e->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  e->frame = av_frame_alloc();
  e->packet = av_packet_alloc();
  if (!e->ctx || !e->frame || !e->packet) {
    e->release();
    c->ErrorStatus = status_open_failed;
    return;
  }
  e->ctx->codec_type = AVMEDIA_TYPE_AUDIO;
  e->ctx->profile = FF_PROFILE_AAC_LOW;
  e->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->ctx->sample_rate = int(core_rate(c->sample_rate, c->encMode));
  e->ctx->bit_rate = c->bitRate;
  av_channel_layout_default(&e->ctx->ch_layout, e->channels);
  // Encode fills exactly 1024 samples per channel, so another frame size cannot be used.
  if (avcodec_open2(e->ctx, codec, nullptr) < 0 || e->ctx->frame_size != 1024) {
    e->release();
    c->ErrorStatus = status_open_failed;
    return;
  }
  e->frame->nb_samples = 1024;
  e->frame->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout);
  // The buffer is sized from the sample count, format and layout, which must be set first.
  if (av_frame_get_buffer(e->frame, 0) < 0) {
    e->release();
    c->ErrorStatus = status_open_failed;
    return;
  }
  c->ErrorStatus = status_ok;
}

void aacenc_encode(aacenc_config* c) {
  emu::board_cpu_scope board;
  // Cleared first, so an early return reports no output.
  c->nBitsInRawDataBlock = 0;
  host_aac* e = find(c);
  if (!e || !e->ctx || !c->enc_rptr || !c->enc_wptr) {
    c->ErrorStatus = status_not_open;
    return;
  }
  const auto* in = reinterpret_cast<const int16_t*>(c->enc_rptr);
  c->ErrorStatus = status_ok;
  // The encoder may still hold a reference to the last frame's buffer; this gives the frame a
  // buffer of its own before it is overwritten.
  if (av_frame_make_writable(e->frame) < 0) {
    c->ErrorStatus = status_encode_failed;
    return;
  }
  auto* left = reinterpret_cast<float*>(e->frame->data[0]);
  auto* right = e->channels == 2 ? reinterpret_cast<float*>(e->frame->data[1]) : nullptr;
  for (int i = 0; i < 1024; ++i) {
    float l, r;
    if (e->half_rate) {
      // Averages two neighbouring left samples and scales to the float range in one division:
      // 16384 and 8192 give 0.375. A call reads 4096 values here, against 2048 at full rate.
      l = (float(in[4 * i]) + float(in[4 * i + 2])) / 65536.0f;
      r = (float(in[4 * i + 1]) + float(in[4 * i + 3])) / 65536.0f;
    } else {
      l = float(in[2 * i]) / 32768.0f;
      r = float(in[2 * i + 1]) / 32768.0f;
    }
    if (right) {
      left[i] = l;
      right[i] = r;
    } else {
      // The mono core gets the mean of both sides.
      left[i] = (l + r) / 2;
    }
  }
  if (avcodec_send_frame(e->ctx, e->frame) < 0) {
    c->ErrorStatus = status_encode_failed;
    return;
  }
  size_t written = 0;
  int r;
  // One frame in may yield no packet, as when the encoder is still filling its delay; that is
  // success with zero bits.
  while ((r = avcodec_receive_packet(e->ctx, e->packet)) == 0) {
    size_t frame_length = size_t(e->packet->size) + 7;
    // The length must fit the header's 13 bits and the output buffer. A packet that does not is
    // dropped with an error status, while the loop goes on draining.
    if (frame_length < 0x2000 && written + frame_length <= aacenc_max_output) {
      write_adts_header(c->enc_wptr + written, e->rate_index, e->channels, frame_length);
      std::memcpy(c->enc_wptr + written + 7, e->packet->data, size_t(e->packet->size));
      written += frame_length;
    } else {
      c->ErrorStatus = status_encode_failed;
    }
    av_packet_unref(e->packet);
  }
  // EAGAIN is the normal end: the encoder wants more input.
  if (r != AVERROR(EAGAIN)) c->ErrorStatus = status_encode_failed;
  // Counts the headers too: one 300-byte frame reports 2400 bits.
  c->nBitsInRawDataBlock = uint32_t(written * 8);
}
