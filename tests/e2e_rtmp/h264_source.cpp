// libx264 through libavcodec, with the parameter sets repeated in band.
#include "tests/e2e_rtmp/h264_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

// Bytes of an Annex B key picture in front of its first slice.
size_t parameter_block_size(const uint8_t* p, size_t n) {
  // Scans for three-byte start codes; the bound keeps the header byte at p[i + 3] inside the
  // buffer.
  for (size_t i = 0; i + 4 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      int type = p[i + 3] & 0x1f;
      // A four-byte start code begins one zero earlier: for 00 00 00 01 at offset 30 the match is
      // at i = 31 and the cut falls at 30.
      size_t start = (i > 0 && p[i - 1] == 0) ? i - 1 : i;
      if (type == 1 || type == 5) return start;
      i += 2;
    }
  }
  // No slice found: the caller then stores an empty block.
  return 0;
}

// Drains the encoder until it wants more input or has ended; an error ends the loop the same way.
void take_packets(AVCodecContext* ctx, AVPacket* pkt, h264_loop& loop) {
  while (avcodec_receive_packet(ctx, pkt) == 0) {
    std::vector<source_frame> picture;
    bool key = pkt->flags & AV_PKT_FLAG_KEY;
    if (key) {
      size_t block = parameter_block_size(pkt->data, size_t(pkt->size));
      picture.push_back({std::vector<uint8_t>(pkt->data, pkt->data + block), 2});
    }
    // The key picture keeps its whole packet, so its parameter sets appear both here and in the
    // kind 2 block.
    picture.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), key ? 1 : 0});
    loop.pictures.push_back(std::move(picture));
    av_packet_unref(pkt);
  }
}

}  // namespace

h264_loop encode_h264_loop(int width, int height, int fps, int gop, int count, std::string& err) {
  h264_loop loop{width, height, fps, {}};
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    err = "no libx264";
    return loop;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = AVRational{1, fps};
  ctx->framerate = AVRational{fps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = gop;
  // Without B-frames, packets leave in display order, so a reader can give them steadily rising
  // times.
  ctx->max_b_frames = 0;
  ctx->bit_rate = 600000;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  // With scene cuts off, key pictures follow gop alone: gop 5 and count 50 give keys at 0, 5, up
  // to 45.
  av_opt_set(ctx->priv_data, "x264-params", "scenecut=0", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    err = "libx264 open failed";
    avcodec_free_context(&ctx);
    return loop;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  for (int n = 0; n < count; ++n) {
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame
    // one of its own before drawing.
    av_frame_make_writable(frame);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) frame->data[0][y * frame->linesize[0] + x] = uint8_t(x + y + n * 4);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        frame->data[1][y * frame->linesize[1] + x] = uint8_t(128 + y + n * 2);
        frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + x + n * 3);
      }
    frame->pts = n;
    avcodec_send_frame(ctx, frame);
    take_packets(ctx, pkt, loop);
  }
  // A null frame starts the flush, and the last drain collects what the encoder still held.
  avcodec_send_frame(ctx, nullptr);
  take_packets(ctx, pkt, loop);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return loop;
}
