// Overlay insertion on the emulated encoder: checked record layout, and the
// areas blended into the encoded picture.
#include "platform/host/emulator/emu_driver.h"
#include "platform/command_runner.h"
#include "platform/iav.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/mman.h>

using namespace platform;
namespace ib = platform::iav_block;

namespace {

// Runs stream 0 at 320x180 on the emulated driver and keeps two of its memory parts mapped: the
// bitstream, to read pictures from, and the overlay memory, to write colors and bitmaps into.
class overlay_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    // The driver is one instance for the whole process, so it is reset here and again in TearDown
    // to keep streams from leaking between tests.
    emu::driver::instance().reset();
    fd_ = iav_open("/dev/iav");
    ASSERT_GE(fd_, 0);
    std::ofstream(root_ + "/config1.lua") << "vin = { width = 1920, height = 1080, fps = 60 }\n";
    ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua"), 0);
    ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 0 -h 320x180 --frame-factor 30/60 --bitrate 2000000 -N 5"), 0);
    ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 0 -e"), 0);
    uint8_t mem[ib::memblock_size] = {};
    put_u32(mem, ib::memblock_id, IAV_PART_BSB);
    ASSERT_EQ(iav_request(fd_, IAV_IOC_QUERY_MEMBLOCK, mem), 0);
    bsb_len_ = get_u64(mem, ib::memblock_length);
    // Mapped at twice its length, since next_key_luma copies a picture as one run and has no code
    // for wrapping at the end.
    bsb_ = static_cast<uint8_t*>(iav_map(fd_, 2 * bsb_len_, false, get_u64(mem, ib::memblock_addr)));
    put_u32(mem, ib::memblock_id, IAV_PART_OVERLAY);
    ASSERT_EQ(iav_request(fd_, IAV_IOC_QUERY_MEMBLOCK, mem), 0);
    overlay_len_ = get_u64(mem, ib::memblock_length);
    overlay_ = static_cast<uint8_t*>(iav_map(fd_, overlay_len_, true, get_u64(mem, ib::memblock_addr)));
    ASSERT_NE(overlay_, MAP_FAILED);
  }
  void TearDown() override {
    if (overlay_ && overlay_ != MAP_FAILED) iav_unmap(overlay_, overlay_len_);
    if (bsb_) iav_unmap(bsb_, 2 * bsb_len_);
    iav_close(fd_);
    emu::driver::instance().reset();
    host_fixture::TearDown();
  }

  // The insert record for stream 0 with one area.
  std::vector<uint8_t> record(bool on, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    // An 8-byte head comes first, then the areas; only the first area is filled and the rest stay
    // zero.
    std::vector<uint8_t> r(520, 0);
    put_u32(r.data(), ib::overlay_stream_id, 0);
    // The two values differ in bit 0 alone, which switches the overlay on or off.
    put_u8(r.data(), ib::overlay_flags, on ? 3 : 2);
    uint8_t* a = r.data() + 8;
    put_u16(a, 0, 1);
    put_u16(a, 2, x);
    put_u16(a, 4, y);
    put_u16(a, 6, w);
    put_u16(a, 8, w);
    put_u16(a, 10, h);
    // One byte for each pixel: a 64 x 32 area takes 2048.
    put_u32(a, 12, uint32_t(w) * h);
    // Offsets into the overlay memory: the color table at 0 and the bitmap at 1024, just past 256
    // entries of four bytes.
    put_u64(a, 16, 0);
    put_u64(a, 24, 1024);
    return r;
  }

  // Luma at (x, y) of the next key picture of stream 0.
  int next_key_luma(int x, int y) {
    // Other pictures are released and skipped. A failed query, or 200 pictures without a key,
    // gives -1, which callers must tell from a real luma.
    for (int tries = 0; tries < 200; ++tries) {
      uint8_t block[ib::desc_size] = {};
      put_u32(block, ib::desc_want_stream, 0xffffffffu);
      put_u32(block, ib::desc_wait_ms, 3000);
      if (iav_request(fd_, IAV_IOC_QUERY_DESC, block) != 0) return -1;
      bool key = (get_u32(block, ib::desc_flags) & 7) == 1;
      // The bytes are copied out before the release, after which the encoder may reuse their
      // place.
      std::vector<uint8_t> au(bsb_ + get_u64(block, ib::desc_offset),
                              bsb_ + get_u64(block, ib::desc_offset) + get_u32(block, ib::desc_size_field));
      iav_request(fd_, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame);
      if (key) return decode_luma(au, x, y);
    }
    return -1;
  }

  // A key picture needs no earlier one, so a fresh decoder can take it alone. Returns -1 if no
  // picture comes out.
  static int decode_luma(const std::vector<uint8_t>& au, int x, int y) {
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    avcodec_open2(ctx, dec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    av_new_packet(pkt, int(au.size()));
    std::memcpy(pkt->data, au.data(), au.size());
    avcodec_send_packet(ctx, pkt);
    // The null packet ends the stream, so the decoder hands over the picture instead of waiting
    // for more input.
    avcodec_send_packet(ctx, nullptr);
    // Rows are linesize bytes apart, which may exceed the width: at 384, the point (128, 80) is
    // byte 80 * 384 + 128 = 30848.
    int luma = avcodec_receive_frame(ctx, frame) == 0 ? frame->data[0][y * frame->linesize[0] + x] : -1;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return luma;
  }

  int fd_ = -1;
  uint8_t* bsb_ = nullptr;
  // The length the driver reports; mapping and unmapping both use twice this.
  uint64_t bsb_len_ = 0;
  uint8_t* overlay_ = nullptr;
  uint64_t overlay_len_ = 0;
};

TEST_F(overlay_test, an_opaque_area_shows_in_the_encoded_picture_until_it_is_switched_off) {
  // Index 1: opaque black (Cr, Cb, Y, alpha); a 64 x 32 bitmap of it.
  const uint8_t black[4] = {128, 128, 16, 255};
  // Entries take four bytes each, so index 1 starts at byte 4.
  std::memcpy(overlay_ + 4, black, 4);
  std::memset(overlay_ + 1024, 1, 64 * 32);
  // The middle of the area used below: 96 + 64 / 2 = 128 and 64 + 32 / 2 = 80. It must be bright
  // now, or a dark value later would prove nothing.
  int before = next_key_luma(128, 80);
  EXPECT_GT(before, 40);

  auto bad = record(true, 300, 64, 64, 32);  // past the right edge of 320
  EXPECT_EQ(iav_request(fd_, IAV_IOC_SET_OVERLAY_INSERT, bad.data()), -1);
  EXPECT_EQ(errno, EINVAL);
  auto good = record(true, 96, 64, 64, 32);
  ASSERT_EQ(iav_request(fd_, IAV_IOC_SET_OVERLAY_INSERT, good.data()), 0);
  // Pictures encoded before the change may still be queued and would show the old state.
  iav_request_value(fd_, IAV_IOC_FLUSH_FRAMEDESC, 0);
  int shown = -1;
  // The change need not reach the very next key picture, so up to five are tried, stopping at the
  // first dark one.
  for (int i = 0; i < 5 && (shown < 0 || shown > 40); ++i) shown = next_key_luma(128, 80);
  EXPECT_GE(shown, 0);
  EXPECT_LT(shown, 40);
  EXPECT_GT(next_key_luma(20, 80), 40);  // outside the area

  auto off = record(false, 96, 64, 64, 32);
  ASSERT_EQ(iav_request(fd_, IAV_IOC_SET_OVERLAY_INSERT, off.data()), 0);
  iav_request_value(fd_, IAV_IOC_FLUSH_FRAMEDESC, 0);
  int hidden = -1;
  for (int i = 0; i < 5 && (hidden < 0 || hidden < 40); ++i) hidden = next_key_luma(128, 80);
  EXPECT_GT(hidden, 40);
}

// Sets the pipeline up again over the one from SetUp, so stream 0 needs its format and start
// commands once more.
TEST_F(overlay_test, raw_pictures_replace_the_test_pattern_in_a_raw_pipeline) {
  std::ofstream(root_ + "/config0.lua") << "vin = { width = 1920, height = 1080, fps = 30, raw = 1 }\n";
  ASSERT_EQ(run_command("/usr/local/bin/test_encode --enc-raw-yuv 1 --resource-cfg ./config0.lua"), 0);
  ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 0 -h 320x180 --frame-factor 30/30 --bitrate 2000000 -N 5"), 0);
  ASSERT_EQ(run_command("/usr/local/bin/test_encode -S 0 -e"), 0);
  EXPECT_GT(next_key_luma(160, 90), 40);  // nothing fed yet: the pattern

  uint8_t mem[ib::memblock_size] = {};
  put_u32(mem, ib::memblock_id, IAV_PART_USR);
  ASSERT_EQ(iav_request(fd_, IAV_IOC_QUERY_MEMBLOCK, mem), 0);
  uint64_t len = get_u64(mem, ib::memblock_length);
  auto* user = static_cast<uint8_t*>(iav_map(fd_, len, true, get_u64(mem, ib::memblock_addr)));
  ASSERT_NE(user, MAP_FAILED);
  const size_t plane = 1920 * 1080;
  std::memset(user, 20, plane);           // dark luma
  // The chroma plane is as large as the luma plane, 1920 * 1080 = 2073600 bytes, so the picture
  // handed over is 4147200 bytes.
  std::memset(user + plane, 128, plane);  // neutral CbCr
  uint8_t raw[ib::raw_encode_size] = {};
  put_u32(raw, ib::raw_encode_type, 3);
  put_u32(raw, ib::raw_encode_bytes, uint32_t(2 * plane));
  put_u16(raw, ib::raw_encode_pitch, 1920);
  put_u8(raw, ib::raw_encode_format, 1);
  put_u64(raw, ib::raw_encode_offset, 0);
  ASSERT_EQ(iav_request(fd_, IAV_IOC_SET_RAW_ENCODE, raw), 0);
  iav_request_value(fd_, IAV_IOC_FLUSH_FRAMEDESC, 0);
  int fed = -1;
  for (int i = 0; i < 5 && (fed < 0 || fed > 40); ++i) fed = next_key_luma(160, 90);
  EXPECT_GE(fed, 0);
  EXPECT_LT(fed, 40);
  iav_unmap(user, len);
}

}  // namespace
