// Test helpers for the TS muxer.
#include "tests/mpegts/ts_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace tstest {

namespace {

// Frames hold complete Annex B access units with 90 kHz timestamps; parameter_sets is taken from
// the first of them, start codes included.
struct encoded_h264 {
  std::vector<media_frame> frames;
  std::vector<uint8_t> parameter_sets;
};

// Encodes 50 synthetic pictures, two seconds at 25 fps. The result is empty when libx264 is
// missing or doesn't open.
encoded_h264 encode_h264() {
  encoded_h264 out;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = 160;
  c->height = 96;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, 25};
  c->framerate = AVRational{25, 1};
  c->gop_size = 25;
  // Without B-frames the coding order is the display order, which lets interleave() use the pts as
  // dts as well.
  c->max_b_frames = 0;
  c->bit_rate = 400000;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  // Fixes key pictures at 0 and 25: the minimum and maximum distance are equal and scene cuts
  // can't add more. repeat-headers puts SPS and PPS in front of each key picture, where the scan
  // below looks for them.
  av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:keyint=25:min-keyint=25:scenecut=0", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  av_frame_get_buffer(f, 0);
  AVPacket* p = av_packet_alloc();
  // One sent frame may yield no packet or several, so this reads until the encoder wants more
  // input or reports its end.
  auto drain = [&] {
    while (avcodec_receive_packet(c, p) == 0) {
      media_frame m;
      m.data.assign(p->data, p->data + p->size);
      m.pts = p->pts * 3600;  // 1/25 s in 90 kHz ticks
      m.key = p->flags & AV_PKT_FLAG_KEY;
      out.frames.push_back(std::move(m));
      av_packet_unref(p);
    }
  };
  for (int i = 0; i < 50; ++i) {
    // The encoder may still hold a reference to the previous picture's buffers; this gives the
    // frame fresh ones in that case, so that drawing doesn't alter a picture in use.
    av_frame_make_writable(f);
    for (int y = 0; y < c->height; ++y)
      for (int x = 0; x < c->width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x * 3 + y + i * 5);
    for (int y = 0; y < c->height / 2; ++y) {
      std::memset(f->data[1] + y * f->linesize[1], 128 + i, c->width / 2);
      std::memset(f->data[2] + y * f->linesize[2], 90, c->width / 2);
    }
    f->pts = i;
    avcodec_send_frame(c, f);
    drain();
  }
  // A null frame starts the flush, and the second drain collects packets the encoder was still
  // holding.
  avcodec_send_frame(c, nullptr);
  drain();
  // SPS and PPS of the first key picture.
  const std::vector<uint8_t>& k = out.frames.at(0).data;
  // Splits the access unit at four-byte start codes. From the code at i, j moves on to the next
  // one.
  for (size_t i = 0; i + 4 < k.size(); ++i) {
    if (k[i] == 0 && k[i + 1] == 0 && k[i + 2] == 0 && k[i + 3] == 1) {
      const int type = k[i + 4] & 0x1f;
      size_t j = i + 4;
      while (j + 4 <= k.size() && !(k[j] == 0 && k[j + 1] == 0 && k[j + 2] == 0 && k[j + 3] == 1)) ++j;
      // The search stopped too close to the end for another start code, so this unit runs to the
      // last byte.
      if (j + 4 > k.size()) j = k.size();
      if (type == 7 || type == 8) out.parameter_sets.insert(out.parameter_sets.end(), k.begin() + i, k.begin() + j);
      // The loop's ++i then lands on j, the next start code.
      i = j - 1;
    }
  }
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

// Frames are raw AAC without ADTS headers; config is the AudioSpecificConfig that describes them
// and has to travel as extradata.
struct encoded_aac {
  std::vector<media_frame> frames;
  std::vector<uint8_t> config;
};

encoded_aac encode_aac() {
  encoded_aac out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->sample_rate = 48000;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&c->ch_layout, 2);
  c->bit_rate = 128000;
  c->time_base = AVRational{1, 48000};
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  // The encoder fills extradata while opening, so it can't be read any earlier.
  out.config.assign(c->extradata, c->extradata + c->extradata_size);
  AVFrame* f = av_frame_alloc();
  f->format = c->sample_fmt;
  f->nb_samples = c->frame_size;
  av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
  f->sample_rate = 48000;
  av_frame_get_buffer(f, 0);
  AVPacket* p = av_packet_alloc();
  int64_t n = 0;
  auto drain = [&] {
    while (avcodec_receive_packet(c, p) == 0) {
      media_frame m;
      m.data.assign(p->data, p->data + p->size);
      // Counting from the frame index puts the first packet at 0, whatever priming delay the
      // encoder puts in its own timestamps.
      m.pts = static_cast<int64_t>(out.frames.size()) * 1920;  // 1024 samples at 48 kHz
      m.key = true;
      out.frames.push_back(std::move(m));
      av_packet_unref(p);
    }
  };
  // 94 frames of 1024 samples are 96256 samples, about 2.005 s, just enough to cover the 50
  // pictures.
  for (int i = 0; i < 94; ++i) {
    av_frame_make_writable(f);
    for (int ch = 0; ch < 2; ++ch) {
      auto* s = reinterpret_cast<float*>(f->data[ch]);
      // Adding n keeps the sine's phase running from one frame to the next, without a jump at
      // frame borders.
      for (int k = 0; k < c->frame_size; ++k) s[k] = 0.3f * std::sin(2 * M_PI * 440 * (n + k) / 48000.0);
    }
    f->pts = n;
    n += c->frame_size;
    avcodec_send_frame(c, f);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

// Encodes about two seconds with the named encoder. An unknown name or a failed open gives a
// stream without frames, so callers should check for that.
encoded_stream encode_any(const std::string& name) {
  encoded_stream out;
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  const bool video = codec->type == AVMEDIA_TYPE_VIDEO;
  if (video) {
    c->width = 160;
    c->height = 96;
    c->pix_fmt = codec->id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->gop_size = 25;
    c->max_b_frames = 0;
    c->bit_rate = 400000;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  } else {
    c->sample_rate = 48000;
    // Takes the first sample format the encoder lists, since encoders refuse formats they don't
    // support. The sample loop below has to write the format chosen here.
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 128000;
    c->time_base = AVRational{1, 48000};
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  if (c->extradata_size > 0) out.extradata.assign(c->extradata, c->extradata + c->extradata_size);
  // Priming and frame size are set by the encoder when it opens; the frame buffers and the
  // timestamps depend on the latter.
  out.initial_padding = c->initial_padding;
  out.frame_size = c->frame_size;
  AVFrame* f = av_frame_alloc();
  if (video) {
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
  } else {
    f->format = c->sample_fmt;
    f->nb_samples = c->frame_size;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    f->sample_rate = c->sample_rate;
  }
  av_frame_get_buffer(f, 0);
  AVPacket* p = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(c, p) == 0) {
      media_frame m;
      m.data.assign(p->data, p->data + p->size);
      m.key = video ? (p->flags & AV_PKT_FLAG_KEY) : true;
      // Timestamps come from the frame index in 90 kHz ticks. For audio the product is formed
      // before the division, so rounding doesn't add up over frames: with 1152 samples, frame 2 is
      // at 2 * 1152 * 90000 / 48000 = 4320.
      m.pts = video ? static_cast<int64_t>(out.frames.size()) * 3600
                    : static_cast<int64_t>(out.frames.size()) * c->frame_size * 90000 / 48000;
      out.frames.push_back(std::move(m));
      av_packet_unref(p);
    }
  };
  // Audio needs an encoder with a fixed, nonzero frame size. At 1152 samples, 96000 / 1152 gives
  // 83 whole frames.
  const int count = video ? 50 : 2 * 48000 / c->frame_size;
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(f);
    if (video) {
      for (int y = 0; y < c->height; ++y)
        for (int x = 0; x < c->width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x + y * 2 + i * 7);
      for (int y = 0; y < c->height / 2; ++y) {
        std::memset(f->data[1] + y * f->linesize[1], 100 + i, c->width / 2);
        std::memset(f->data[2] + y * f->linesize[2], 140, c->width / 2);
      }
    } else {
      for (int k = 0; k < c->frame_size; ++k) {
        const double v = 0.3 * std::sin(2 * M_PI * 440 * (i * c->frame_size + k) / 48000.0);
        // Planar formats keep each channel in its own data plane, while interleaved ones put left
        // and right side by side in plane 0, hence the 2 * k indexes. Both channels get the same
        // tone.
        if (c->sample_fmt == AV_SAMPLE_FMT_FLTP) {
          reinterpret_cast<float*>(f->data[0])[k] = static_cast<float>(v);
          reinterpret_cast<float*>(f->data[1])[k] = static_cast<float>(v);
        } else if (c->sample_fmt == AV_SAMPLE_FMT_S16) {
          reinterpret_cast<int16_t*>(f->data[0])[2 * k] = static_cast<int16_t>(v * 32767);
          reinterpret_cast<int16_t*>(f->data[0])[2 * k + 1] = static_cast<int16_t>(v * 32767);
        } else if (c->sample_fmt == AV_SAMPLE_FMT_FLT) {
          reinterpret_cast<float*>(f->data[0])[2 * k] = static_cast<float>(v);
          reinterpret_cast<float*>(f->data[0])[2 * k + 1] = static_cast<float>(v);
        }
      }
    }
    // This pts is in the codec time base, 1/25 s or one sample, not in 90 kHz ticks.
    f->pts = video ? i : static_cast<int64_t>(i) * c->frame_size;
    avcodec_send_frame(c, f);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

// The function-local static encodes on first use and is kept until exit. The packets made by
// interleave() point into these frames, so they stay valid across tests.
const encoded_h264& h264() {
  static const encoded_h264 e = encode_h264();
  return e;
}

const encoded_aac& aac() {
  static const encoded_aac e = encode_aac();
  return e;
}

// Both pointers are borrowed from the mux_result being filled, which has to outlive the I/O
// context.
struct memory_sink {
  std::vector<uint8_t>* bytes;
  std::vector<int>* chunks;
};

// libavformat calls this for each block it flushes. Besides the bytes it records the block size,
// so a test can see how the output was cut into writes. Returning size reports a full write.
int write_chunk(void* opaque, uint8_t* data, int size) {
  auto* s = static_cast<memory_sink*>(opaque);
  s->bytes->insert(s->bytes->end(), data, data + size);
  s->chunks->push_back(size);
  return size;
}

// Guards log_text and log_users, as libavformat and the codecs may log from several threads.
std::mutex log_mutex;
std::string log_text;
int log_users = 0;

// Larger levels are more detailed, so debug and trace messages are dropped here. The text is
// formatted into a local buffer before the lock is taken, and anything past 1023 characters is
// cut.
void log_callback(void*, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_VERBOSE) return;
  char line[1024];
  vsnprintf(line, sizeof line, fmt, args);
  std::lock_guard<std::mutex> lock(log_mutex);
  log_text += line;
}

}  // namespace

const std::vector<media_frame>& h264_frames() { return h264().frames; }

// H.265 access units shaped like the box encoder's (VPS, SPS, PPS, SEI and an
// IDR_W_RADL slice on key pictures, TRAIL_R slices otherwise). The muxer looks
// at NAL types only; libx265 is avoided because it leaks at close.
encoded_stream synthetic_hevc() {
  encoded_stream out;
  // A fixed seed makes the bytes the same in each run; the unsigned arithmetic wraps by
  // definition.
  uint32_t seed = 7;
  auto fill = [&seed](std::vector<uint8_t>& v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245 + 12345;
      // Setting the low bit makes each byte nonzero, and a start code needs zero bytes.
      v.push_back(static_cast<uint8_t>(seed >> 16) | 1);  // never a start code
    }
  };
  // Each array is a four-byte start code, a two-byte NAL header and some payload. The type is bits
  // 1 to 6 of the first header byte: 0x40 gives 32 (VPS), 0x26 gives 19 (IDR_W_RADL), 0x02 gives 1
  // (TRAIL_R).
  const uint8_t vps[] = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
  const uint8_t sps[] = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60};
  const uint8_t pps[] = {0, 0, 0, 1, 0x44, 0x01, 0xc1, 0x72};
  const uint8_t sei[] = {0, 0, 0, 1, 0x4e, 0x01, 0x05, 0x02};
  const uint8_t idr[] = {0, 0, 0, 1, 0x26, 0x01, 0xaf};
  const uint8_t trail[] = {0, 0, 0, 1, 0x02, 0x01, 0xd0};
  out.extradata.insert(out.extradata.end(), vps, vps + sizeof vps);
  out.extradata.insert(out.extradata.end(), sps, sps + sizeof sps);
  out.extradata.insert(out.extradata.end(), pps, pps + sizeof pps);
  for (int i = 0; i < 50; ++i) {
    media_frame f;
    f.key = i % 25 == 0;
    f.pts = i * 3600LL;
    if (f.key) {
      f.data = out.extradata;
      f.data.insert(f.data.end(), sei, sei + sizeof sei);
      f.data.insert(f.data.end(), idr, idr + sizeof idr);
      fill(f.data, 3000);
    } else {
      f.data.insert(f.data.end(), trail, trail + sizeof trail);
      // The size changes with each picture, from 413 filler bytes at picture 1 to 1037 at picture
      // 49, so the PES packets end at varying places in a transport packet.
      fill(f.data, 400 + i * 13);
    }
    out.frames.push_back(std::move(f));
  }
  return out;
}

// Encodes each name once and caches the result, including an empty one. std::map doesn't move its
// elements on insertion, so references returned earlier stay valid. The lock is held while
// encoding, so a second caller waits instead of encoding again. The name "hevc" selects the
// synthetic stream.
const encoded_stream& encoded(const std::string& encoder) {
  static std::mutex m;
  static std::map<std::string, encoded_stream> cache;
  std::lock_guard<std::mutex> lock(m);
  auto it = cache.find(encoder);
  if (it == cache.end())
    it = cache.emplace(encoder, encoder == "hevc" ? synthetic_hevc() : encode_any(encoder)).first;
  return it->second;
}
const std::vector<uint8_t>& h264_parameter_sets() { return h264().parameter_sets; }
const std::vector<media_frame>& aac_frames() { return aac().frames; }
const std::vector<uint8_t>& aac_config() { return aac().config; }

// Runs one complete muxing session into memory. Errors are returned in the result rather than
// asserted, so tests can also check for refused setups. The packets' data is borrowed and must
// live until this returns.
mux_result mux(const AVOutputFormat* format, const mux_setup& setup, const std::vector<mux_packet>& packets) {
  mux_result r;
  AVFormatContext* s = nullptr;
  r.header = avformat_alloc_output_context2(&s, format, nullptr, setup.url.empty() ? nullptr : setup.url.c_str());
  if (r.header < 0) return r;
  memory_sink sink{&r.bytes, &r.chunks};
  // The context is told setup.io_buffer as its size, so that value must not exceed the 8192 bytes
  // allocated here.
  auto* buf = static_cast<uint8_t*>(av_malloc(8192));
  // With null read and seek callbacks the output can't be rewound, as with a network stream.
  s->pb = avio_alloc_context(buf, setup.io_buffer, 1, &sink, nullptr, write_chunk, nullptr);
  s->flags |= AVFMT_FLAG_CUSTOM_IO;
  s->flush_packets = setup.flush_packets;
  // A negative value keeps the default of the format context.
  if (setup.max_delay >= 0) s->max_delay = static_cast<int>(setup.max_delay);
  for (const stream_setup& ss : setup.streams) {
    AVStream* st = avformat_new_stream(s, nullptr);
    st->id = ss.id;
    // Packets below carry 90 kHz timestamps and aren't rescaled, so the muxer has to keep this
    // time base.
    st->time_base = AVRational{1, 90000};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = ss.type;
    par->codec_id = ss.codec;
    if (ss.type == AVMEDIA_TYPE_VIDEO) {
      par->width = 160;
      par->height = 96;
      st->avg_frame_rate = AVRational{25, 1};
      st->r_frame_rate = AVRational{25, 1};
    } else if (ss.type == AVMEDIA_TYPE_AUDIO) {
      par->sample_rate = ss.sample_rate;
      av_channel_layout_default(&par->ch_layout, ss.channels);
      par->frame_size = ss.frame_size;
      par->initial_padding = ss.initial_padding;
    }
    if (!ss.extradata.empty()) {
      // The format context frees this block, so it must come from the av_malloc family. The zeroed
      // padding is required because bitstream readers may read past the end.
      par->extradata = static_cast<uint8_t*>(av_mallocz(ss.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(par->extradata, ss.extradata.data(), ss.extradata.size());
      par->extradata_size = static_cast<int>(ss.extradata.size());
    }
  }
  for (const auto& kv : setup.metadata) av_dict_set(&s->metadata, kv.first.c_str(), kv.second.c_str(), 0);
  AVDictionary* opts = nullptr;
  for (const auto& kv : setup.options) av_dict_set(&opts, kv.first.c_str(), kv.second.c_str(), 0);
  // Replaces the allocation result kept in r.header until now. Options nobody recognised are left
  // in opts, which is why it is freed afterwards.
  r.header = avformat_write_header(s, &opts);
  av_dict_free(&opts);
  if (r.header >= 0) {
    AVPacket* p = av_packet_alloc();
    for (const mux_packet& mp : packets) {
      p->stream_index = mp.stream;
      p->data = const_cast<uint8_t*>(mp.data);
      p->size = mp.size;
      p->pts = mp.pts;
      p->dts = mp.no_dts ? AV_NOPTS_VALUE : mp.dts;
      p->flags = mp.key ? AV_PKT_FLAG_KEY : 0;
      // The direct call skips libavformat's interleaving queue and timestamp checks, so the muxer
      // sees the packets exactly as given, including one without a dts.
      const int ret = setup.direct_calls ? format->write_packet(s, p) : av_interleaved_write_frame(s, p);
      // Keeps the first error; later packets are still sent, which shows how the muxer carries on
      // after a failure.
      if (ret < 0 && !r.write) r.write = ret;
      // The packet owns no buffer, so this resets its fields for the next round and leaves the
      // caller's data alone.
      av_packet_unref(p);
    }
    av_packet_free(&p);
    // Also writes out packets still waiting in the interleaving queue, so the output isn't
    // complete before this.
    r.trailer = av_write_trailer(s);
  }
  // libavformat may have replaced the buffer, so it is freed through the context and not through
  // buf. avio_context_free doesn't release it, hence this order.
  av_freep(&s->pb->buffer);
  avio_context_free(&s->pb);
  avformat_free_context(s);
  return r;
}

std::vector<mux_packet> av_packets(size_t video_count, bool with_audio) {
  return interleave(h264_frames(), video_count, with_audio ? &aac_frames() : nullptr);
}

// Merges by time, with audio first on a tie: audio at 0 precedes picture 0, audio at 1920 precedes
// picture 1 at 3600, and audio at 3840 follows it. Audio later than the last picture is left out.
// The packets point into v and audio, which must outlive them.
std::vector<mux_packet> interleave(const std::vector<media_frame>& v, size_t video_count,
                                   const std::vector<media_frame>* audio) {
  std::vector<mux_packet> out;
  static const std::vector<media_frame> none;
  const auto& a = audio ? *audio : none;
  size_t ai = 0;
  for (size_t i = 0; i < video_count && i < v.size(); ++i) {
    while (ai < a.size() && a[ai].pts <= v[i].pts) {
      out.push_back({1, a[ai].data.data(), static_cast<int>(a[ai].data.size()), a[ai].pts, a[ai].pts, true, false});
      ++ai;
    }
    out.push_back({0, v[i].data.data(), static_cast<int>(v[i].data.size()), v[i].pts, v[i].pts, v[i].key, false});
  }
  return out;
}

// Captures can overlap: the first one clears the text and installs the callback, and later ones
// share both.
log_capture::log_capture() {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_users++ == 0) {
    log_text.clear();
    av_log_set_callback(log_callback);
  }
}

// The default callback returns only when the last capture ends. The text stays until the next
// first capture clears it.
log_capture::~log_capture() {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (--log_users == 0) av_log_set_callback(av_log_default_callback);
}

std::string log_capture::text() const {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_text;
}

// Splits the stream into 188-byte packets and decodes their headers. The payload pointers refer to
// ts, so the vector must outlive the result.
std::vector<ts_packet> walk(const std::vector<uint8_t>& ts) {
  std::vector<ts_packet> out;
  EXPECT_EQ(ts.size() % 188, 0u);
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const uint8_t* p = ts.data() + off;
    // Without the sync byte the later packet borders can't be relied on, so parsing stops and the
    // packets found so far are returned.
    if (p[0] != 0x47) {
      ADD_FAILURE() << "sync byte lost at packet " << off / 188;
      break;
    }
    ts_packet k;
    k.index = off / 188;
    k.pid = (p[1] & 0x1f) << 8 | p[2];
    k.pusi = p[1] & 0x40;
    k.cc = p[3] & 15;
    k.has_af = p[3] & 0x20;
    k.has_payload = p[3] & 0x10;
    int pos = 4;
    if (k.has_af) {
      const int len = p[4];
      EXPECT_LE(len, 183) << "adaptation field length in packet " << k.index;
      // A length of 0 is valid, a single stuffing byte, and then there is no flags byte to read.
      if (len > 0) {
        const int flags = p[5];
        k.discontinuity = flags & 0x80;
        k.random_access = flags & 0x40;
        k.has_pcr = flags & 0x10;
        if (k.has_pcr) {
          // The base has 33 bits, so the top byte is widened before shifting. With p[8] = 0xAF,
          // p[9] = 0xC8 and the rest 0, base is 89600 + 400 = 90000, and times 300 that is
          // 27000000 ticks, one second.
          const int64_t base = int64_t{p[6]} << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
          k.pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
        }
      }
      pos = 5 + len;
    }
    if (k.has_payload && pos < 188) {
      k.payload = p + pos;
      k.payload_size = 188 - pos;
    }
    out.push_back(k);
  }
  return out;
}

// Rebuilds sections on one PID from packets in stream order. Each payload unit start yields at
// most one section; whatever follows it, normally stuffing, is ignored until the next start.
std::vector<std::vector<uint8_t>> sections(const std::vector<ts_packet>& packets, int pid) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  bool open = false;
  for (const ts_packet& k : packets) {
    if (k.pid != pid || !k.payload) continue;
    const uint8_t* d = k.payload;
    int n = k.payload_size;
    if (k.pusi) {
      // The pointer counts the bytes that still belong to an earlier section; they are skipped
      // together with the pointer itself.
      const int pointer = d[0];
      d += 1 + pointer;
      n -= 1 + pointer;
      cur.clear();
      open = true;
    }
    if (!open) continue;
    cur.insert(cur.end(), d, d + n);
    if (cur.size() >= 3) {
      // The 12-bit length counts what follows the first three bytes: B0 0D gives 3 + 13 = 16 bytes
      // in total.
      const size_t len = 3 + ((cur[1] & 0x0f) << 8 | cur[2]);
      if (cur.size() >= len) {
        out.emplace_back(cur.begin(), cur.begin() + len);
        open = false;
      }
    }
  }
  return out;
}

// Joins the 33 bits spread over five bytes as 3 + 15 + 15, dropping the marker bit after each
// group. For 21 00 05 BF 21 the groups are 0, 2 and 24464, which gives 2 * 32768 + 24464 = 90000.
static int64_t read_timestamp(const uint8_t* q) {
  return int64_t{(q[0] >> 1) & 7} << 30 | (q[1] << 7 | q[2] >> 1) << 15 | (q[3] << 7 | q[4] >> 1);
}

// Collects payload from one unit start to the next, so a unit is only known to be complete when
// another begins.
std::vector<pes_unit> pes_units(const std::vector<ts_packet>& packets, int pid) {
  std::vector<pes_unit> out;
  std::vector<uint8_t> cur;
  size_t first = 0;
  auto finish = [&] {
    // Too short for the fixed PES header. This also covers the call at the very first unit start,
    // when nothing has been collected.
    if (cur.size() < 9) return;
    pes_unit u;
    u.first_packet = first;
    u.stream_id = cur[3];
    u.declared_length = cur[4] << 8 | cur[5];
    const int flags = cur[7];
    const int header = cur[8];
    if (flags & 0x80) u.pts = read_timestamp(&cur[9]);
    // The DTS follows the five bytes of the PTS, hence 9 + 5 = 14.
    if (flags & 0x40) u.dts = read_timestamp(&cur[14]);
    // Byte 8 counts the optional header bytes including stuffing, so with only a PTS the
    // elementary data starts at 9 + 5 = 14.
    u.payload.assign(cur.begin() + 9 + header, cur.end());
    out.push_back(std::move(u));
  };
  for (const ts_packet& k : packets) {
    if (k.pid != pid || !k.payload) continue;
    if (k.pusi) {
      finish();
      cur.clear();
      first = k.index;
    }
    cur.insert(cur.end(), k.payload, k.payload + k.payload_size);
  }
  // No further unit start follows the last unit, so it has to be closed here.
  finish();
  return out;
}

// Characters that aren't hex digits are skipped, so spaces can group the bytes freely. hi holds
// the first digit of a pair, with -1 for none: "4" then "7" gives 0x47. A single digit left at the
// end is dropped.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace tstest
