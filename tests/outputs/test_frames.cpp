// libx264 test pictures cut the way the capture path delivers them.
#include "tests/outputs/test_frames.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

// Rewrites every start code as four bytes (x264 uses three inside an access unit).
std::vector<uint8_t> four_byte_start_codes(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < n) {
    // A four-byte code starts with three zeros, so it fails this test and falls to the next
    // branch. Without that branch its first zero would be copied as data and the remaining three
    // bytes expanded, giving five bytes. Emulation prevention keeps these patterns out of the
    // payload, so no picture data is rewritten.
    if (i + 3 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      out.insert(out.end(), {0, 0, 0, 1});
      i += 3;
    } else if (i + 4 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
      out.insert(out.end(), {0, 0, 0, 1});
      i += 4;
    } else {
      out.push_back(d[i++]);
    }
  }
  return out;
}

// [VPS] SPS and PPS units of an access unit with four-byte start codes.
std::vector<uint8_t> parameter_sets(const std::vector<uint8_t>& au, bool h265) {
  std::vector<uint8_t> out;
  size_t i = 0;
  // Strictly less, because the byte after the start code, au[i + 4], is read below for the unit
  // type.
  while (i + 4 < au.size()) {
    if (!(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1)) {
      ++i;
      continue;
    }
    size_t j = i + 4;
    while (j + 4 <= au.size() && !(au[j] == 0 && au[j + 1] == 0 && au[j + 2] == 0 && au[j + 3] == 1)) ++j;
    // The search stops three bytes short of the end when no further start code follows, so the
    // last unit is stretched to take in those bytes.
    if (j + 4 > au.size()) j = au.size();
    // H.264 keeps the type in the low five bits (0x67 gives 7, an SPS), H.265 in the six bits
    // above the lowest (0x40 gives 32, a VPS).
    int type = h265 ? (au[i + 4] >> 1) & 0x3F : au[i + 4] & 0x1F;
    bool set = h265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    if (set) out.insert(out.end(), au.begin() + long(i), au.begin() + long(j));
    // j is at the next start code or at the end, so units are copied whole, start code included,
    // in stream order.
    i = j;
  }
  return out;
}

}  // namespace

namespace {

enum class test_codec { h264, h265, mjpeg };

// Encodes count synthetic pictures and returns them in coding order. H.264 and H.265 key pictures
// yield two entries, so the result is longer than count. If the encoder is missing or does not
// open, the test is marked failed and the vector comes back empty, so callers must not assume it
// has a front element.
std::vector<test_frame> make_frames(test_codec kind, int width, int height, int fps, int gop, int count,
                                    uint64_t first_pts) {
  std::vector<test_frame> frames;
  const char* name = kind == test_codec::h264 ? "libx264" : kind == test_codec::h265 ? "libx265" : "mjpeg";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) {
    ADD_FAILURE() << name << " not available";
    return frames;
  }
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = width;
  c->height = height;
  // One tick per picture, so the frame number serves directly as the encoder's pts.
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  c->pix_fmt = kind == test_codec::mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  c->gop_size = gop;
  // Without B-frames packets leave in display order, so the stamps only rise.
  c->max_b_frames = 0;
  c->bit_rate = 500000;
  if (kind == test_codec::h264) {
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // repeat-headers puts SPS and PPS into each key picture's access unit, where parameter_sets
    // looks for them. The other two options keep key pictures on the gop grid.
    av_opt_set(c->priv_data, "x264-params", ("repeat-headers=1:scenecut=0:keyint-min=" + std::to_string(gop)).c_str(),
               0);
  } else if (kind == test_codec::mjpeg) {
    av_opt_set(c->priv_data, "huffman", "default", 0);  // RTP/JPEG wants the standard tables
  } else if (kind == test_codec::h265) {
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "x265-params",
               ("log-level=error:repeat-headers=1:scenecut=0:bframes=0:keyint=" + std::to_string(gop)).c_str(), 0);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    ADD_FAILURE() << name << " does not open";
    avcodec_free_context(&c);
    return frames;
  }
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = width;
  f->height = height;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  // 30 fps gives 3000 ticks. The division is whole, so a rate that does not divide 90000 yields
  // slightly short steps.
  const uint64_t step = 90000 / uint64_t(fps);
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      uint64_t pts = first_pts + uint64_t(pkt->pts) * step;
      if (kind == test_codec::mjpeg) {
        frames.push_back({10, std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pts});
      } else {
        std::vector<uint8_t> au = four_byte_start_codes(pkt->data, size_t(pkt->size));
        // The parameter sets go first as an entry of kind 2 with the key picture's own pts; the
        // picture that follows as kind 1 still contains them.
        if (pkt->flags & AV_PKT_FLAG_KEY) frames.push_back({2, parameter_sets(au, kind == test_codec::h265), pts});
        frames.push_back({(pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0, au, pts});
      }
      av_packet_unref(pkt);
    }
  };
  for (int n = 0; n < count; ++n) {
    // The encoder may still hold a reference to the last picture's buffers; this gives the frame
    // its own copy before the pixels are overwritten.
    av_frame_make_writable(f);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = uint8_t(x + y + n * 3);
    // 4:2:0 chroma planes have half the width and height of luma.
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        f->data[1][y * f->linesize[1] + x] = uint8_t(128 + y + n);
        f->data[2][y * f->linesize[2] + x] = uint8_t(64 + x + n * 2);
      }
    f->pts = n;
    avcodec_send_frame(c, f);
    drain();
  }
  // A null frame starts the flush, and the drain after it collects the packets the encoder still
  // held.
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return frames;
}

}  // namespace

std::vector<test_frame> make_h264_frames(int width, int height, int fps, int gop, int count, uint64_t first_pts) {
  return make_frames(test_codec::h264, width, height, fps, gop, count, first_pts);
}

std::vector<test_frame> make_h265_frames(int width, int height, int fps, int gop, int count, uint64_t first_pts) {
  return make_frames(test_codec::h265, width, height, fps, gop, count, first_pts);
}

std::vector<test_frame> make_mjpeg_frames(int width, int height, int fps, int count, uint64_t first_pts) {
  // A gop of 1 only fills the parameter: MJPEG entries are all of kind 10, with no parameter-set
  // entry before them.
  return make_frames(test_codec::mjpeg, width, height, fps, 1, count, first_pts);
}

std::vector<test_frame> make_aac_frames(int count, uint64_t first_pts) {
  std::vector<test_frame> frames;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!c) {
    ADD_FAILURE() << "no AAC encoder";
    return frames;
  }
  c->sample_rate = 48000;
  av_channel_layout_default(&c->ch_layout, 2);
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = 128000;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    ADD_FAILURE() << "AAC encoder does not open";
    avcodec_free_context(&c);
    return frames;
  }
  AVFrame* f = av_frame_alloc();
  f->format = c->sample_fmt;
  // frame_size is known only once the encoder is open, and the buffer below is sized from it.
  f->nb_samples = c->frame_size;
  f->sample_rate = c->sample_rate;
  av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  int64_t sample = 0;
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      // The ADTS length counts its own 7-byte header and is split over three bytes: 2, 8 and 3
      // bits. For 300 these are 0, 37 and 4, the last stored as 0x9F with the bits below it set.
      // It has 13 bits, so a frame must stay under 8192 bytes.
      size_t len = size_t(pkt->size) + 7;
      // ADTS: MPEG-4, no CRC, AAC-LC, 48000 Hz (index 3), two channels.
      std::vector<uint8_t> adts = {0xFF, 0xF1, uint8_t((1 << 6) | (3 << 2)), uint8_t((2 << 6) | (len >> 11)),
                                   uint8_t((len >> 3) & 0xFF), uint8_t(((len & 7) << 5) | 0x1F), 0xFC};
      adts.insert(adts.end(), pkt->data, pkt->data + pkt->size);
      // Counted from the frames stored so far, not from pkt->pts, so the first is at first_pts
      // whatever delay the encoder adds.
      uint64_t pts = first_pts + uint64_t(frames.size()) * 1920;  // 1024 samples at 48 kHz in 90 kHz ticks
      frames.push_back({0, adts, pts});
      av_packet_unref(pkt);
    }
  };
  for (int n = 0; n < count; ++n) {
    av_frame_make_writable(f);
    for (int ch = 0; ch < 2; ++ch) {
      auto* samples = reinterpret_cast<float*>(f->data[ch]);
      // A square wave with a period of 110 samples, about 436 Hz, the same in both channels.
      for (int i = 0; i < f->nb_samples; ++i) samples[i] = 0.3f * float(((sample + i) % 110) < 55 ? 1 : -1);
    }
    // Advanced only after both channels are filled, so they stay in phase and the wave runs on
    // unbroken into the next frame.
    sample += f->nb_samples;
    f->pts = n * int64_t(f->nb_samples);
    avcodec_send_frame(c, f);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return frames;
}
