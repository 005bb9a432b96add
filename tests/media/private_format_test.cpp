// Private-format frames and their UDP pieces.
#include "servers/web/private_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct sent {
  int stream;
  std::vector<uint8_t> bytes;
};

// Both callbacks capture this, so a harness has to stay where it was constructed: a copy's
// callbacks would still append to the original's vectors. They copy the bytes, which can then be
// checked after the push returns.
struct harness {
  private_packetizer p;
  std::vector<sent> http, udp;
  harness() {
    p.http_out = [this](int s, const uint8_t* d, size_t n) { http.push_back({s, {d, d + n}}); };
    p.udp_out = [this](int s, const uint8_t* d, size_t n) { udp.push_back({s, {d, d + n}}); };
  }
};
}  // namespace

TEST(private_format, key_picture_over_http_and_udp_pieces) {
  harness h;
  private_settings s;
  s.http_private_enable[1] = true;
  s.multicast_enable[1] = true;
  s.rtp_multicast = 3;
  std::vector<uint8_t> picture(5000);
  // The pattern repeats every 256 bytes and 1400 is not a multiple of that, so pieces joined in
  // the wrong order would not rebuild the picture.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7);
  h.p.push_video(s, 1, 96, picture.data(), picture.size(), 1, 900000);

  ASSERT_EQ(h.http.size(), 1u);
  const auto& f = h.http[0].bytes;
  ASSERT_EQ(f.size(), 5016u);
  // Bytes 8 to 11 hold the timestamp, low byte first: 900000 ticks of 90 kHz are 10 s, so 10000000
  // microseconds, or 0x00989680.
  const uint8_t head[16] = {0x98, 0x13, 0, 0, 1, 100, 1, 1, 0x80, 0x96, 0x98, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 16), std::vector<uint8_t>(head, head + 16));
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16, f.end()), picture);

  ASSERT_EQ(h.udp.size(), 4u);
  std::vector<uint8_t> rebuilt;
  // The pieces split the 5000 picture bytes alone, without the 16-byte HTTP header, and each adds
  // 24 bytes of its own.
  const size_t payloads[] = {1400, 1400, 1400, 800};
  for (uint32_t i = 0; i < 4; ++i) {
    const auto& piece = h.udp[i].bytes;
    auto hdr = private_frame_header::read(piece.data());
    EXPECT_EQ(hdr.size, payloads[i] + 24);
    EXPECT_EQ(hdr.timestamp, 10000000u);
    EXPECT_EQ(piece[16], 4);  // count
    EXPECT_EQ(piece[20], i + 1);  // number
    rebuilt.insert(rebuilt.end(), piece.begin() + 24, piece.end());
  }
  EXPECT_EQ(rebuilt, picture);
}

TEST(private_format, which_frames_are_sent) {
  struct row {
    const char* name;
    bool audio_only, pte_g711;
    int stream, codec, frame_kind;  // frame_kind -1: an audio frame of kind `codec`
    int rate;
    size_t frames;
    // Compared only for frames that were sent, so rows expecting none leave both at 0.
    int kind, extra;
  } rows[] = {
      {"parameter-set block", false, false, 0, 96, 2, 0, 0, 0, 0},
      {"H.265 delta", false, false, 0, 265, 0, 0, 1, 101, 0},
      {"stream 4", false, false, 4, 96, 1, 0, 0, 0, 0},
      {"audio only drops video", true, false, 0, 96, 1, 0, 0, 0, 0},
      {"AAC", false, false, 0, 111, -1, 0, 2, 111, 0},
      {"G.711 8 kHz", false, true, 0, 110, -1, 8000, 2, 110, 8},
      {"G.711 without pte_g711", false, false, 0, 110, -1, 8000, 0, 0, 0},
      {"AAC with pte_g711", false, true, 0, 111, -1, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    harness h;
    private_settings s;
    s.audio_only = r.audio_only;
    s.pte_g711 = r.pte_g711;
    // One audio push is expected to give two frames, matching the two streams enabled here.
    s.http_private_enable[0] = s.http_private_enable[2] = true;
    uint8_t data[10] = {};
    if (r.frame_kind >= 0)
      h.p.push_video(s, r.stream, r.codec, data, sizeof data, r.frame_kind, 9);
    else
      h.p.push_audio(s, 0, data, sizeof data, 9, r.codec, r.rate);
    ASSERT_EQ(h.http.size(), r.frames) << r.name;
    for (const auto& f : h.http) {
      auto hdr = private_frame_header::read(f.bytes.data());
      EXPECT_EQ(hdr.kind, r.kind) << r.name;
      EXPECT_EQ(hdr.extra, r.extra) << r.name;
      // 9 ticks of 90 kHz are 100 microseconds.
      EXPECT_EQ(hdr.timestamp, 100u) << r.name;
    }
  }
}

TEST(private_format, zero_piece_size_sends_no_pieces) {
  harness h;
  private_settings s;
  s.multicast_enable[0] = true;
  s.rtp_multicast = 3;
  // Multicast is switched on as in the first test, so the zero size is what must hold the pieces
  // back.
  s.package_size = 0;
  uint8_t data[100] = {};
  h.p.push_video(s, 0, 96, data, sizeof data, 1, 0);
  EXPECT_TRUE(h.udp.empty());
}
