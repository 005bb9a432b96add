// Test stream source: libavcodec encoder + libavformat "rtp" muxer, replayed.
#include "tests/rtsp/rtp_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cstring>

#include "outputs/server_sinks.h"

namespace {

// Encodes synthetic pictures or sound into RTP packets held in memory, then replays them against a
// steady clock. Both make functions take the same path: frames enter the encoder, the drain lambda
// hands its packets to the muxer, and the muxer calls write_packet, which appends to the clip
// using the time drain left in the shared capture. The replayer's thread patches a copy of each
// due packet and pushes it to the server. Feeds must be added before start(), because the thread
// reads feeds_ without a lock and sizes its cursors once.
struct capture {
  rtp_clip* clip;
  int64_t now_ms = 0;
};

int write_packet(void* opaque, uint8_t* data, int size) {
  auto* c = static_cast<capture*>(opaque);
  // The muxer sends RTP and RTCP through one callback, and byte 1 tells them apart. A sender
  // report has 200 there and is left out, while payload type 96 gives 96, or 224 with the marker
  // bit, and is kept.
  bool rtcp = size >= 2 && ((data[1] >= 192 && data[1] <= 195) || (data[1] >= 200 && data[1] <= 210));
  if (!rtcp) c->clip->packets.push_back({c->now_ms, std::string(reinterpret_cast<char*>(data), size_t(size))});
  // Left-out RTCP also reports its full size, so the muxer sees a successful write.
  return size;
}

// Each plane shifts with n, so successive pictures differ and the encoder has real motion to code.
// Sums wrap at 256: x=200, y=50, n=10 gives 280, stored as 24.
void fill_picture(AVFrame* f, int n) {
  for (int y = 0; y < f->height; ++y) {
    for (int x = 0; x < f->width; ++x) f->data[0][y * f->linesize[0] + x] = uint8_t(x + y + n * 3);
  }
  for (int y = 0; y < f->height / 2; ++y) {
    for (int x = 0; x < f->width / 2; ++x) {
      f->data[1][y * f->linesize[1] + x] = uint8_t(128 + y + n * 2);
      f->data[2][y * f->linesize[2] + x] = uint8_t(64 + x + n * 5);
    }
  }
}

}  // namespace

rtp_clip make_rtp_clip(const char* codec_name, int width, int height, int fps, int seconds, std::string& error,
                       bool mpegts) {
  av_log_set_level(AV_LOG_ERROR);
  rtp_clip clip;
  capture cap{&clip};
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
  if (!codec) {
    error = std::string("no encoder ") + codec_name;
    return {};
  }
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = width;
  enc->height = height;
  enc->time_base = {1, fps};
  enc->framerate = {fps, 1};
  enc->gop_size = fps;
  // Without B-frames packets leave the encoder in display order, so their send times never step
  // back, which the replayer's in-order walk relies on.
  enc->max_b_frames = 0;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->bit_rate = 400000;
  av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  if (std::strcmp(codec_name, "libx265") == 0) av_opt_set(enc->priv_data, "x265-params", "log-level=error", 0);
  // No global header: parameter sets travel in band before every key picture,
  // as the box's encoder sends them.
  if (avcodec_open2(enc, codec, nullptr) < 0) {
    error = "encoder open";
    avcodec_free_context(&enc);
    return {};
  }

  AVFormatContext* mux = nullptr;
  avformat_alloc_output_context2(&mux, nullptr, mpegts ? "rtp_mpegts" : "rtp", nullptr);
  clip.mpegts = mpegts;
  AVStream* st = avformat_new_stream(mux, nullptr);
  avcodec_parameters_from_context(st->codecpar, enc);
  st->time_base = {1, 90000};
  const int io_size = 8192;
  auto* io_buffer = static_cast<uint8_t*>(av_malloc(io_size));
  mux->pb = avio_alloc_context(io_buffer, io_size, 1, &cap, nullptr, write_packet, nullptr);
  mux->flags |= AVFMT_FLAG_CUSTOM_IO;
  mux->packet_size = 1400;
  // Must be set before the header is written, when the muxer reads it to size its payloads.
  mux->pb->max_packet_size = 1400;
  bool ok = avformat_write_header(mux, nullptr) >= 0;
  if (ok && !mpegts) {
    std::vector<char> sdp(16384);
    ok = av_sdp_create(&mux, 1, sdp.data(), int(sdp.size())) >= 0;
    clip.sdp = sdp.data();
  }

  AVFrame* frame = av_frame_alloc();
  frame->format = enc->pix_fmt;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  int frames = fps * seconds;
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      // Taken before the rescale, while pts still counts pictures: picture 30 at 25 fps gives 1200
      // ms. It must also precede av_write_frame, which calls write_packet; all packets of one
      // picture share this time.
      cap.now_ms = pkt->pts * 1000 / fps;
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = 0;
      if (av_write_frame(mux, pkt) < 0) ok = false;
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < frames && ok; ++i) {
    // The encoder may still hold a reference to the last picture's buffers, so they are replaced
    // if shared before being overwritten.
    av_frame_make_writable(frame);
    fill_picture(frame, i);
    frame->pts = i;
    // Forces a key picture each second. The frame is reused, so the type has to be reset for the
    // pictures between.
    if (i % fps == 0) frame->pict_type = AV_PICTURE_TYPE_I;
    else frame->pict_type = AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(enc, frame);
    drain();
  }
  // A null frame puts the encoder into flushing, and the last drain collects what it still held.
  avcodec_send_frame(enc, nullptr);
  drain();
  if (ok) av_write_trailer(mux);

  av_packet_free(&pkt);
  av_frame_free(&frame);
  avio_context_free(&mux->pb);
  av_freep(&io_buffer);
  avformat_free_context(mux);
  avcodec_free_context(&enc);
  if (!ok || clip.packets.empty()) {
    error = "rtp muxing";
    return {};
  }
  // Counted from frames, not from the last packet's time, so a loop leaves one frame interval at
  // the seam: 50 frames at 25 fps last 2000 ms, though the last picture is at 1960.
  clip.duration_ms = int64_t(frames) * 1000 / fps;
  clip.duration_ticks = uint32_t(int64_t(frames) * 90000 / fps);
  return clip;
}

rtp_clip make_rtp_aac_clip(int seconds, std::string& error) {
  av_log_set_level(AV_LOG_ERROR);
  rtp_clip clip;
  clip.audio = true;
  capture cap{&clip};
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) {
    error = "no encoder aac";
    return {};
  }
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->sample_rate = 48000;
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&enc->ch_layout, 2);
  enc->bit_rate = 128000;
  enc->time_base = {1, 48000};
  bool ok = avcodec_open2(enc, codec, nullptr) >= 0;
  AVFormatContext* mux = nullptr;
  avformat_alloc_output_context2(&mux, nullptr, "rtp", nullptr);
  AVStream* st = avformat_new_stream(mux, nullptr);
  avcodec_parameters_from_context(st->codecpar, enc);
  st->time_base = {1, 48000};
  const int io_size = 8192;
  auto* io_buffer = static_cast<uint8_t*>(av_malloc(io_size));
  mux->pb = avio_alloc_context(io_buffer, io_size, 1, &cap, nullptr, write_packet, nullptr);
  mux->pb->max_packet_size = 1400;
  mux->flags |= AVFMT_FLAG_CUSTOM_IO;
  mux->packet_size = 1400;
  ok = ok && avformat_write_header(mux, nullptr) >= 0;
  if (ok) {
    std::vector<char> sdp(16384);
    ok = av_sdp_create(&mux, 1, sdp.data(), int(sdp.size())) >= 0;
    clip.sdp = sdp.data();
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = enc->sample_fmt;
  frame->nb_samples = enc->frame_size;
  frame->sample_rate = 48000;
  av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  // Only whole frames are made: with 1024 samples a frame, 2 seconds give 93 frames, or 1984 ms.
  int frames = seconds * 48000 / enc->frame_size;
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      cap.now_ms = pkt->pts * 1000 / 48000;
      // No rescale is needed here, as encoder and stream both count in 1/48000 s.
      pkt->stream_index = 0;
      if (av_write_frame(mux, pkt) < 0) ok = false;
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < frames && ok; ++i) {
    av_frame_make_writable(frame);
    for (int ch = 0; ch < 2; ++ch) {
      auto* s = reinterpret_cast<float*>(frame->data[ch]);
      // A sawtooth from 0 to just under 0.2, repeating every 109 samples. The index runs on across
      // frames, so the wave has no break at their borders.
      for (int k = 0; k < frame->nb_samples; ++k) s[k] = 0.2f * float((i * frame->nb_samples + k) % 109) / 109.0f;
    }
    frame->pts = int64_t(i) * enc->frame_size;
    avcodec_send_frame(enc, frame);
    drain();
  }
  avcodec_send_frame(enc, nullptr);
  drain();
  if (ok) av_write_trailer(mux);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avio_context_free(&mux->pb);
  av_freep(&io_buffer);
  avformat_free_context(mux);
  avcodec_free_context(&enc);
  if (!ok || clip.packets.empty()) {
    error = "aac rtp muxing";
    return {};
  }
  clip.duration_ms = int64_t(frames) * 1024 * 1000 / 48000;
  clip.duration_ticks = uint32_t(int64_t(frames) * 1024);
  return clip;
}

void rtp_replayer::start() {
  for (const feed& f : feeds_) {
    store_sdp(f.stream, !f.clip->audio, f.clip->mpegts, f.clip->sdp.c_str(), int(f.clip->sdp.size()),
              follow_on::same);
  }
  // Set before the thread exists, or run() could see false and return at once.
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void rtp_replayer::stop() {
  running_ = false;
  // The joinable check lets the destructor call this again after an explicit stop, or without any
  // start.
  if (thread_.joinable()) thread_.join();
}

void rtp_replayer::run() {
  using clock = std::chrono::steady_clock;
  auto begin = clock::now();
  std::vector<size_t> next(feeds_.size(), 0);
  std::vector<uint32_t> loop(feeds_.size(), 0);
  std::string scratch;
  while (running_) {
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - begin).count();
    for (size_t i = 0; i < feeds_.size(); ++i) {
      const rtp_clip& c = *feeds_[i].clip;
      // Sends everything already due, so a late wake-up is caught up in one pass.
      for (;;) {
        if (next[i] == c.packets.size()) {
          // A finished MPEG-TS feed stays at its end and is passed over from then on.
          if (c.mpegts) break;
          next[i] = 0;
          ++loop[i];
        }
        const rtp_clip::packet& p = c.packets[next[i]];
        if (p.at_ms + int64_t(loop[i]) * c.duration_ms > now_ms) break;
        // The clip stays untouched, since every loop adds its offset to the original header
        // values.
        scratch = p.bytes;
        auto* b = reinterpret_cast<uint8_t*>(&scratch[0]);
        // Wraps modulo 65536 as RTP expects: 65530 in the second pass of a 10-packet clip becomes
        // 4.
        uint16_t seq = uint16_t((b[2] << 8 | b[3]) + loop[i] * c.packets.size());
        uint32_t ts = (uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7]) +
                      loop[i] * c.duration_ticks;
        b[2] = uint8_t(seq >> 8);
        b[3] = uint8_t(seq);
        b[4] = uint8_t(ts >> 24);
        b[5] = uint8_t(ts >> 16);
        b[6] = uint8_t(ts >> 8);
        b[7] = uint8_t(ts);
        // The instant a packet names: where it lies in the replay, on a 90 kHz clock.
        const int64_t instant = (p.at_ms + int64_t(loop[i]) * c.duration_ms) * 90;
        rtsp_push_rtp(feeds_[i].stream, c.audio ? 0 : 1, b, int(scratch.size()), instant);
        ++next[i];
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

