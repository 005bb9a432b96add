// The emulated encoder's loops: SoC bitstream shape and decodability.
#include "core/codec/nal_scan.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_encoder.h"
#include "platform/host/emulator/emu_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using emu::emu_codec;

struct loop_case {
  const char* name;
  emu_codec codec;
  int width, height, fps, gop, slices;
};

// A small format of one stream, quick to encode.
emu::stream_format small_format(emu_codec codec, int width, int height, int fps, int gop = 0, int stream = 0) {
  emu::stream_format f;
  f.codec = codec;
  f.stream = stream;
  f.width = width;
  f.height = height;
  f.fps_num = fps;
  if (gop) f.gop = gop;
  return f;
}

std::vector<int> nal_types(emu_codec codec, const std::vector<uint8_t>& piece, bool& four_byte_codes) {
  std::vector<int> types;
  four_byte_codes = true;
  size_t i = 0;
  while (i + 4 < piece.size()) {
    if (piece[i] == 0 && piece[i + 1] == 0 && piece[i + 2] == 1) {
      if (i == 0 || piece[i - 1] != 0) four_byte_codes = false;
      uint8_t h = piece[i + 3];
      types.push_back(codec == emu_codec::h264 ? h264_nal_unit_type(h) : h265_nal_unit_type(h));
      i += 3;
    } else {
      ++i;
    }
  }
  return types;
}

// Decodes the whole loop and returns the number of pictures that came out.
int decode_loop(const loop_case& c, const emu::encoded_loop& loop, int& width, int& height) {
  AVCodecID id = c.codec == emu_codec::h264 ? AV_CODEC_ID_H264 : c.codec == emu_codec::h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_MJPEG;
  const AVCodec* dec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int pictures = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++pictures;
      width = frame->width;
      height = frame->height;
    }
  };
  for (const auto& pic : loop.pictures) {
    std::vector<uint8_t> au;
    for (const auto& p : pic.pieces) au.insert(au.end(), p.begin(), p.end());
    av_new_packet(pkt, int(au.size()));
    std::copy(au.begin(), au.end(), pkt->data);
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pictures;
}

TEST(encoded_loop, pictures_have_the_soc_shape_and_decode) {
  const loop_case cases[] = {
      {"h264 one slice", emu_codec::h264, 320, 180, 10, 5, 1},
      {"h264 three slices", emu_codec::h264, 320, 176, 10, 10, 3},
      {"h265 two slices", emu_codec::h265, 320, 180, 10, 10, 2},
      {"mjpeg", emu_codec::mjpeg, 320, 180, 5, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::stream_format f;
    f.codec = c.codec;
    f.stream = 3;
    f.width = c.width;
    f.height = c.height;
    f.fps_num = c.fps;
    f.gop = c.gop;
    f.slices = c.slices;
    f.bitrate = 500000;
    std::string err;
    auto loop = emu::encode_loop(f, err);
    ASSERT_TRUE(loop) << err;
    // A whole number of GOPs covering at least two seconds.
    ASSERT_GE(int(loop->pictures.size()), 2 * c.fps);
    if (c.codec != emu_codec::mjpeg) {
      ASSERT_EQ(loop->pictures.size() % size_t(c.gop), 0u);
    }
    int keys = 0;
    for (size_t i = 0; i < loop->pictures.size(); ++i) {
      const auto& pic = loop->pictures[i];
      if (c.codec == emu_codec::mjpeg) {
        ASSERT_EQ(pic.pieces.size(), 1u);
        EXPECT_TRUE(pic.key);
        EXPECT_EQ(pic.pieces[0][0], 0xff);
        EXPECT_EQ(pic.pieces[0][1], 0xd8);
        continue;
      }
      EXPECT_EQ(pic.key, i % size_t(c.gop) == 0) << i;
      ASSERT_EQ(int(pic.pieces.size()), c.slices) << i;
      keys += pic.key;
      for (size_t s = 0; s < pic.pieces.size(); ++s) {
        bool four = false;
        std::vector<int> types = nal_types(c.codec, pic.pieces[s], four);
        EXPECT_TRUE(four) << "picture " << i << " piece " << s;
        // Constant bit-rate filler may follow the last slice.
        while (!types.empty() && types.back() == (c.codec == emu_codec::h264 ? 12 : 38)) types.pop_back();
        // H.265 key slices are IDR with or without leading pictures (19, 20).
        ASSERT_FALSE(types.empty());
        int slice = types.back();
        if (c.codec == emu_codec::h265 && slice == 20) slice = 19;
        types.back() = slice;
        std::vector<int> expect;
        if (pic.key && s == 0) {
          expect = c.codec == emu_codec::h264 ? std::vector<int>{7, 8, 6, 5} : std::vector<int>{32, 33, 34, 39, 19};
        } else {
          expect = {c.codec == emu_codec::h264 ? (pic.key ? 5 : 1) : (pic.key ? 19 : 1)};
        }
        EXPECT_EQ(types, expect) << "picture " << i << " piece " << s;
      }
    }
    if (c.codec != emu_codec::mjpeg) {
      EXPECT_EQ(keys, int(loop->pictures.size()) / c.gop);
    }
    int w = 0, h = 0;
    EXPECT_EQ(decode_loop(c, *loop, w, h), int(loop->pictures.size()));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

TEST(encoded_loop, cached_by_format) {
  emu::stream_format f = small_format(emu_codec::mjpeg, 64, 64, 2);
  std::string err;
  auto a = emu::get_encoded_loop(f, err);
  auto b = emu::get_encoded_loop(f, err);
  EXPECT_EQ(a.get(), b.get());
  f.width = 96;
  EXPECT_NE(emu::get_encoded_loop(f, err).get(), a.get());
  f.width = 0;
  EXPECT_FALSE(emu::get_encoded_loop(f, err));
}

// A stream being stopped gives its loop up between two pictures: nothing of
// it is cached, and the next stream of the format encodes it whole.
TEST(encoded_loop, a_stop_gives_the_loop_up_between_pictures) {
  emu::stream_format f = small_format(emu_codec::h264, 128, 80, 7, 7);
  std::string err;
  int asked = 0;
  size_t encoding_meanwhile = 0;
  EXPECT_FALSE(emu::get_encoded_loop(f, err, [&] {
    encoding_meanwhile = emu::cached_loop_size().encoding;
    return ++asked == 3;
  }));
  EXPECT_EQ(asked, 3);  // not asked again once it said stop
  EXPECT_EQ(err, "stopped");
  EXPECT_FALSE(emu::loop_cached(f));
  // The control socket tells a test when the board's memory has settled.
  EXPECT_EQ(encoding_meanwhile, 1u);
  EXPECT_EQ(emu::cached_loop_size().encoding, 0u);
  EXPECT_NE(emu::control("memory").find(" encoding=0"), std::string::npos);
  auto whole = emu::get_encoded_loop(f, err, [] { return false; });
  ASSERT_TRUE(whole) << err;
  EXPECT_EQ(whole->pictures.size(), 14u);
  EXPECT_TRUE(emu::loop_cached(f));
}

// A stream's loop is the board's work: it is encoded below the program's
// priority, on a thread of the emulator's, and the asking thread keeps its own.
TEST(encoded_loop, loops_are_encoded_below_the_program) {
  emu::stream_format f = small_format(emu_codec::mjpeg, 64, 48, 3, 0, 6);
  errno = 0;
  int own = ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
  ASSERT_EQ(errno, 0);
  int seen = -100;
  char name[16] = {};
  std::string err;
  auto loop = emu::encode_loop_below_program(f, err, [&] {
    seen = ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)));
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return false;
  });
  ASSERT_TRUE(loop) << err;
  EXPECT_EQ(seen, std::min(own + 5, 19));
  EXPECT_STREQ(name, "emu_loop6");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid))), own);
}

// The control socket's "memory" answer counts what the cached loops hold,
// so a benchmark can tell the board's memory from the program's.
TEST(encoded_loop, memory_answer_counts_the_cached_loops) {
  emu::loop_cache_size before = emu::cached_loop_size();
  emu::stream_format f = small_format(emu_codec::h264, 160, 96, 5, 5);
  std::string err;
  auto loop = emu::get_encoded_loop(f, err);
  ASSERT_TRUE(loop) << err;
  size_t held = 0;
  for (const auto& pic : loop->pictures)
    for (const auto& piece : pic.pieces) held += piece.capacity();
  EXPECT_EQ(loop->total_bytes, held);  // no spare capacity kept for the run
  emu::loop_cache_size after = emu::cached_loop_size();
  if (before.loops < emu::max_cached_loops) {
    EXPECT_EQ(after.loops, before.loops + 1);
    EXPECT_EQ(after.bytes, before.bytes + held);
  } else {  // a full cache let the oldest loop go for it
    EXPECT_EQ(after.loops, emu::max_cached_loops);
    EXPECT_GE(after.bytes, held);
  }
  std::string reply = emu::control("memory");
  EXPECT_NE(reply.find("ok loops=" + std::to_string(after.loops) + " loop_bytes=" + std::to_string(after.bytes)),
            std::string::npos)
      << reply;
}

}  // namespace
