// The TS output's bytes on their way to an HTTP client: each picture reaches
// the client as one message before the next picture is muxed, while the
// other TS paths (here the UDP output) keep their whole chunks.
#include "capture/frame_router.h"
#include "core/config/config.h"
#include "outputs/i_muxer.h"
#include "outputs/muxer_params.h"
#include "outputs/output_types.h"
#include "outputs/publish/udp_sender_streams.h"
#include "outputs/server_sinks.h"
#include "servers/web/http_service.h"
#include "servers/web/http_stream.h"
#include "tests/media/recording_service.h"
#include "tests/support/udp_receiver.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The payload bytes of every video PES (stream id 0xE0) in a TS byte string.
std::string video_payload(const std::string& ts) {
  std::set<int> video_pids;
  std::string out;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + off);
    if (p[0] != 0x47 || !(p[3] & 0x10)) continue;
    int pid = ((p[1] & 0x1f) << 8) | p[2];
    size_t at = 4;
    if (p[3] & 0x20) at += 1 + p[4];
    if (at >= 188) continue;
    if (p[1] & 0x40) {
      if (at + 9 > 188 || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) continue;
      if (p[at + 3] == 0xe0) video_pids.insert(pid);
      at += 9 + p[at + 8];
    }
    if (video_pids.count(pid) && at < 188) out.append(reinterpret_cast<const char*>(p + at), 188 - at);
  }
  return out;
}

// An H.264 access unit: delimiter and one slice whose bytes never form a
// start code, ending in a marker of its own.
std::vector<uint8_t> picture(int n) {
  std::vector<uint8_t> b = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, uint8_t(n == 0 ? 0x65 : 0x41)};
  b.resize(b.size() + 2500 + size_t(n) * 97, uint8_t(0x80 + n));
  const std::string marker = "end of picture " + std::to_string(n);
  b.insert(b.end(), marker.begin(), marker.end());
  return b;
}

}  // namespace

TEST(http_ts_frames, each_picture_reaches_the_client_before_the_next_is_muxed) {
  const box_config saved_box = box_cfg();
  const group_config saved_group = group_cfg();
  recording_service service;
  http_service routes;
  http_stream stream(&routes, &service);
  install_http_stream(&stream);
  stream.request_ts(0, 130);
  // Stream 0's TS also goes out over UDP, one datagram per chunk.
  udp_receiver udp;
  box_cfg().rtp_multicast = 0;
  box_cfg().ts_once = 7;
  stream_config& s = group_cfg().streams[0];
  s.multicast_enable = 1;
  s.multicast_ip = "127.0.0.1";
  s.multicast_port = uint32_t(udp.port);
  s.venc_bitrate = 2000;
  udp_sender_start_stream(0);

  muxer_params p;
  p.enable = 1;
  p.type = output_ts;
  p.video_codec = codec_id_h264;
  p.width = 640;
  p.height = 360;
  p.frame_rate = 25;
  p.video_bitrate = 2000000;
  p.sample_rate = 48000;
  p.channels = 2;
  p.audio_bitrate = 128000;
  p.ts_chunk = 1316;
  p.video_pid = 0x100;
  p.audio_pid = 0x101;
  p.ts_pmt_start_pid = 0x1000;
  p.ts_start_pid = 0x100;
  p.ts_transport_stream_id = 1;
  p.ts_original_network_id = 1;
  p.ts_service_id = 1;
  auto muxer = create_ffmpeg_muxer();
  ASSERT_EQ(muxer->open(p), 0);

  const int pictures = 12;
  std::string client;  // the body after the head
  for (int n = 0; n < pictures; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> pic = picture(n);
    ASSERT_EQ(muxer->write_video(pic.data(), pic.size(), n == 0 ? frame_kind_key : frame_kind_delta,
                                 90000 + uint64_t(n) * 3600),
              0);
    // Before picture n + 1 is written: one more message, ending the picture.
    const auto& sent = service.sent[130];
    ASSERT_EQ(sent.size(), size_t(n) + 2);
    client += sent.back();
    std::string video = video_payload(client);
    std::string whole(pic.begin(), pic.end());
    ASSERT_GE(video.size(), whole.size());
    EXPECT_EQ(video.substr(video.size() - whole.size()), whole);
  }
  muxer.reset();  // the trailer writes out what the buffer still holds
  for (size_t i = pictures + 1; i < service.sent[130].size(); ++i) client += service.sent[130][i];

  // The UDP output still gets whole chunks, and the client got the same
  // bytes, each once, in the same order.
  std::vector<size_t> chunk_sizes;
  std::string chunk_bytes;
  while (chunk_bytes.size() < client.size()) {
    std::vector<uint8_t> d = udp.receive(5000);
    if (d.empty()) break;
    chunk_sizes.push_back(d.size());
    chunk_bytes.append(d.begin(), d.end());
  }
  udp_sender_stop_stream(0);
  ASSERT_GT(chunk_sizes.size(), 2u);
  for (size_t i = 0; i + 1 < chunk_sizes.size(); ++i) EXPECT_EQ(chunk_sizes[i], 1316u) << "chunk " << i;
  EXPECT_EQ(client.size(), chunk_bytes.size());
  EXPECT_TRUE(client == chunk_bytes);

  install_http_stream(nullptr);
  install_http_sinks(http_sinks{});
  box_cfg() = saved_box;
  group_cfg() = saved_group;
}
