// Which RTP packet lets a new client start: parameter sets, also aggregated.
#include <gtest/gtest.h>

#include <vector>

#include "core/codec/nal_scan.h"
#include "servers/rtsp/key_frame_gate.h"

namespace {

using bytes = std::vector<uint8_t>;

// Prepends a bare 12-byte RTP header. The default 0x80 means version 2 with no padding, extension
// or CSRC entries, so the payload's first byte sits at offset 12 and is read as the NAL header. A
// case that passes another first byte must put the extra header bytes it announces at the front of
// the payload.
bytes rtp(const bytes& payload, uint8_t first = 0x80) {
  bytes p = {first, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

struct gate_case {
  const char* name;
  int codec;
  bytes packet;
  bool opens;
};

// Aggregates open on a parameter set in any position, fragments only on the piece with the start
// bit. In the FU-A bytes 0x7c 0x87, the low five bits of 0x7c give 28 (a fragment), and 0x87 is
// the start bit plus type 7, an SPS. For H.265 the type is (byte >> 1) & 0x3f, so 0x40 gives 32, a
// VPS.
TEST(key_frame_gate, parameter_sets_single_aggregated_or_fragmented) {
  const gate_case cases[] = {
      {"h264 sps", codec_id_h264, rtp({0x67, 0x42, 0x00, 0x1f}), true},
      {"h264 idr slice", codec_id_h264, rtp({0x65, 0x88}), false},
      {"h264 pps", codec_id_h264, rtp({0x68, 0xce}), false},
      {"h264 stap-a sps pps", codec_id_h264, rtp({0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce}), true},
      {"h264 stap-a sei then sps", codec_id_h264, rtp({0x18, 0x00, 0x01, 0x06, 0x00, 0x02, 0x67, 0x42}), true},
      {"h264 stap-a without sps", codec_id_h264, rtp({0x18, 0x00, 0x02, 0x68, 0xce, 0x00, 0x01, 0x06}), false},
      {"h264 stap-a size past the end", codec_id_h264, rtp({0x18, 0x00, 0x09, 0x68, 0xce}), false},
      {"h264 fu-a start of sps", codec_id_h264, rtp({0x7c, 0x87, 0x42}), true},
      {"h264 fu-a start of idr", codec_id_h264, rtp({0x7c, 0x85, 0x88}), false},
      {"h265 vps", codec_id_h265, rtp({0x40, 0x01, 0x0c}), true},
      {"h265 idr slice", codec_id_h265, rtp({0x26, 0x01, 0xaf}), false},
      {"h265 ap vps sps pps", codec_id_h265,
       rtp({0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0c, 0x00, 0x03, 0x42, 0x01, 0x01, 0x00, 0x02, 0x44, 0x01}), true},
      {"h265 ap without vps", codec_id_h265, rtp({0x60, 0x01, 0x00, 0x02, 0x44, 0x01, 0x00, 0x02, 0x4e, 0x01}),
       false},
      {"h265 fu start of vps", codec_id_h265, rtp({0x62, 0x01, 0xa0, 0x0c}), true},
      {"h265 fu middle of vps", codec_id_h265, rtp({0x62, 0x01, 0x20, 0x0c}), false},
      {"mjpeg passes", codec_id_mjpeg, rtp({0x00, 0x00}), true},
      {"header only", codec_id_h264, rtp({}), false},
      {"shorter than a header", codec_id_h264, bytes{0x80, 0x60, 0x00}, false},
      {"sps behind one csrc", codec_id_h264,
       [] {
         // 0x81 announces one CSRC, so 0, 0, 0, 9 is that entry and the SPS byte 0x67 lies at
         // offset 16.
         bytes p = rtp({0, 0, 0, 9, 0x67, 0x42}, 0x81);
         return p;
       }(),
       true},
      {"sps behind a header extension", codec_id_h264, rtp({0xbe, 0xde, 0x00, 0x01, 1, 2, 3, 4, 0x67}, 0x90), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtp_opens_picture(c.codec, c.packet.data(), c.packet.size()), c.opens) << c.name;
  }
}

}  // namespace
