// Forwarding of the outputs' RTP packets to playing clients: key-frame gate,
// interleaved framing, UDP ports and multicast references.
#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/big_endian.h"
#include "platform/clock.h"
#include "servers/rtsp/rtsp_manager.h"
#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_server.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/sdp_store.h"
#include "tests/rtsp/rtsp_fakes.h"
#include "tests/rtsp/udp_probe.h"

namespace {

// An RTP packet; second byte 0xe0 = marker (last packet of a picture) + type 96.
std::string packet(std::initializer_list<uint8_t> payload, size_t length = 0, uint8_t second = 0x60,
                   uint8_t timestamp = 0) {
  std::string p = {char(0x80), char(second), 0, 1, 0, 0, 0, char(timestamp), 0, 0, 0, 1};
  for (uint8_t b : payload) p.push_back(char(b));
  if (p.size() < length) p.resize(length, char(0xab));
  return p;
}
const std::string sps = packet({0x67, 0x42, 0x00, 0x1f});
const std::string slice = packet({0x41, 0x9a}, 1200, 0xe0);
const std::string audio = packet({0x00, 0x10}, 300, 0x61);
// A sender report of the packets above: the sender SSRC (bytes 4-7) is theirs, 1.
const std::string rtcp = [] {
  std::string r = packet({}, 28, 200, 1);
  r[3] = 6;  // its length in 32-bit words, less one
  return r;
}();
const std::string h265_ap_vps = packet({0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0c, 0x00, 0x02, 0x42, 0x01});
const std::string h265_slice = packet({0x02, 0x01, 0xd0}, 900, 0xe0);

std::string framed(int channel, const std::string& p) {
  std::string h = {'$', char(channel), char(p.size() >> 8), char(p.size() & 0xff)};
  return h + p;
}

// The interleaved frames of what a connection got: channel and packet.
std::vector<std::pair<int, std::string>> frames_of(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  size_t at = 0;
  while (at + 4 <= bytes.size() && bytes[at] == '$') {
    const size_t length = size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
    out.emplace_back(uint8_t(bytes[at + 1]), bytes.substr(at + 4, length));
    at += 4 + length;
  }
  if (at != bytes.size()) out.emplace_back(-1, bytes.substr(at));  // not framed
  return out;
}

bool is_rtcp_packet(const std::string& p) { return p.size() >= 2 && uint8_t(p[1]) >= 200 && uint8_t(p[1]) <= 204; }

// What a connection got, less the RTCP frames.
std::string without_reports(const std::string& bytes) {
  std::string out;
  for (const auto& f : frames_of(bytes)) {
    if (!is_rtcp_packet(f.second)) out += framed(f.first, f.second);
  }
  return out;
}

class forwarding : public ::testing::Test, protected rtsp_test_parts {
 protected:
  void SetUp() override {
    // Descriptions other tests stored would give the tracks clocks, and so reports.
    clear_sdp_store();
    auto fake = std::make_unique<fake_service>();
    service = fake.get();
    manager = std::make_unique<rtsp_manager>(context, std::move(fake));
    ASSERT_EQ(manager->start(18554, 18554), 0);
  }
  void TearDown() override { manager.reset(); }

  // One connection through DESCRIBE, SETUP of the given tracks and PLAY.
  void play(conn_id id, int stream, const std::string& video_transport, const std::string& audio_transport = "") {
    manager->on_accept(id, 18554);
    std::string url = "rtsp://127.0.0.1:18554/live/" + std::to_string(stream);
    request(id, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    request(id, "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: " + video_transport + "\r\n\r\n");
    if (!audio_transport.empty()) {
      request(id, "SETUP " + url + "/track2 RTSP/1.0\r\nCSeq: 4\r\nTransport: " + audio_transport + "\r\n\r\n");
    }
    request(id, "PLAY " + url + " RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    service->take(id);
  }
  void request(conn_id id, const std::string& text) {
    varn::shared_buffer c = chunk_of(text);
    manager->on_data(id, c);
  }
  // Each packet names the instant its RTP time gives, as on a 90 kHz clock.
  void push(int stream, bool video, const std::string& p) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
    const int64_t instant = p.size() >= 8 ? be32(bytes + 4) : 0;
    manager->send_rtp(stream, video, rtp_is_rtcp(bytes, p.size()), bytes, p.size(), instant);
  }

  fake_service* service = nullptr;
  std::unique_ptr<rtsp_manager> manager;
};

TEST(rtp_classification, second_byte_decides_rtcp) {
  struct class_case {
    uint8_t second;
    bool rtcp;
  };
  const class_case cases[] = {{0xe0, false}, {0x60, false}, {191, false}, {192, true}, {195, true}, {196, false},
                              {199, false},  {200, true},   {210, true},  {211, false}};
  for (const auto& c : cases) {
    uint8_t p[2] = {0x80, c.second};
    EXPECT_EQ(rtp_is_rtcp(p, 2), c.rtcp) << int(c.second);
  }
  uint8_t one[1] = {0x80};
  EXPECT_FALSE(rtp_is_rtcp(one, 1));
}

TEST_F(forwarding, interleaved_client_waits_for_the_sps_then_gets_framed_packets) {
  play(200, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
  push(0, true, slice);
  push(0, false, audio);
  push(0, true, rtcp);
  EXPECT_TRUE(service->take_all().empty());

  push(0, true, sps);
  push(0, true, slice);
  push(0, false, audio);
  push(0, true, rtcp);  // no packet of a known clock places it: it goes nowhere
  auto sent = service->take_all();
  // The picture (SPS and slice, ended by the marker) is one message.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, framed(0, sps) + framed(0, slice));
  EXPECT_EQ(sent[0].bytes.substr(framed(0, sps).size(), 4), std::string("\x24\x00\x04\xb0", 4));
  // The audio that came since rides in front of the next picture, in one message.
  const std::string next = packet({0x41, 0x9a}, 1200, 0xe0, 1);
  push(0, true, next);
  sent = service->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, framed(2, audio) + framed(0, next));
  EXPECT_EQ(sent[0].media, 1);
}

// Held audio keeps its order and its channel; a connection without the video
// track gets it on its own, with the same timing; once pictures stop coming,
// audio goes out as it comes.
TEST_F(forwarding, held_audio_keeps_order_and_goes_alone_when_pictures_stop) {
  play(250, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
  play(251, 0, "RTP/AVP/TCP;unicast;interleaved=4-5", "RTP/AVP/TCP;unicast;interleaved=6-7");
  push(0, true, sps);
  push(0, true, slice);
  service->take_all();
  const std::string a1 = packet({0x00, 0x10}, 300, 0x61, 7);
  const std::string a2 = packet({0x00, 0x10}, 200, 0x61, 8);
  const std::string a3 = packet({0x00, 0x10}, 100, 0x61, 9);
  push(0, false, a1);
  push(0, false, a2);
  const std::string next = packet({0x41, 0x9a}, 1200, 0xe0, 1);
  push(0, true, next);
  EXPECT_EQ(service->take(250), framed(2, a1) + framed(2, a2) + framed(0, next));
  EXPECT_EQ(service->take(251), framed(6, a1) + framed(6, a2) + framed(4, next));

  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // no picture for longer than any frame interval
  push(0, false, a3);
  EXPECT_EQ(service->take(250), framed(2, a3));
  EXPECT_EQ(service->take(251), framed(6, a3));
}

TEST_F(forwarding, picture_goes_out_at_its_marker_or_when_the_next_picture_begins) {
  config.s.ts_over_rtsp = true;
  play(240, 0, "RTP/AVP/TCP;unicast;interleaved=0-1");
  const std::string part1 = packet({0x7c, 0x81}, 1400, 0x60, 1);
  const std::string part2 = packet({0x7c, 0x01}, 1400, 0x60, 1);
  const std::string last = packet({0x7c, 0x41}, 500, 0xe0, 1);
  push(0, true, part1);
  push(0, true, part2);
  EXPECT_TRUE(service->take_all().empty());
  push(0, true, last);
  auto sent = service->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, framed(0, part1) + framed(0, part2) + framed(0, last));

  // Without a marker (MPEG-TS over RTP) a new timestamp ends the picture.
  const std::string ts1 = packet({0x47}, 1328, 0x21, 2);
  const std::string ts2 = packet({0x47}, 1328, 0x21, 3);
  push(0, true, ts1);
  EXPECT_TRUE(service->take_all().empty());
  push(0, true, ts2);
  sent = service->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, framed(0, ts1));
}

// The outputs send a key picture's parameter sets and SEI as pictures of
// their own (marker set, a timestamp each): they wait for the picture and go
// in its message. Audio that comes between them keeps its place.
TEST_F(forwarding, units_that_lead_a_key_picture_go_in_its_message) {
  play(260, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
  const std::string sps_m = packet({0x67, 0x42, 0x00, 0x1f}, 0, 0xe0, 1);
  const std::string pps_m = packet({0x68, 0xce}, 0, 0xe0, 2);
  const std::string sei_m = packet({0x06, 0x05}, 60, 0xe0, 3);
  const std::string idr = packet({0x65, 0x88}, 1200, 0xe0, 4);
  push(0, true, sps_m);
  push(0, true, pps_m);
  push(0, true, sei_m);
  EXPECT_TRUE(service->take_all().empty());
  push(0, true, idr);
  auto sent = service->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, framed(0, sps_m) + framed(0, pps_m) + framed(0, sei_m) + framed(0, idr));

  // Audio after the SPS: the SPS goes ahead of it, the rest with the picture.
  const std::string idr2 = packet({0x65, 0x88}, 1200, 0xe0, 9);
  push(0, true, packet({0x67, 0x42, 0x00, 0x1f}, 0, 0xe0, 6));
  push(0, false, audio);
  push(0, true, packet({0x68, 0xce}, 0, 0xe0, 7));
  push(0, true, idr2);
  sent = service->take_all();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, framed(0, packet({0x67, 0x42, 0x00, 0x1f}, 0, 0xe0, 6)));
  EXPECT_EQ(sent[1].bytes, framed(2, audio) + framed(0, packet({0x68, 0xce}, 0, 0xe0, 7)) + framed(0, idr2));

  // A slice with its marker still goes out at once.
  const std::string p1 = packet({0x41, 0x9a}, 900, 0xe0, 10);
  push(0, true, p1);
  sent = service->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, framed(0, p1));
}

TEST_F(forwarding, audio_is_not_sent_to_a_client_without_an_audio_track) {
  config.s.ts_over_rtsp = true;  // no key-frame wait
  play(202, 0, "RTP/AVP/TCP;unicast;interleaved=0-1");
  push(0, false, audio);
  push(0, true, slice);
  auto sent = service->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, framed(0, slice));
}

TEST_F(forwarding, udp_client_gets_h265_from_the_aggregated_vps_on_its_ports) {
  config.s.streams[1].codec = codec_h265;
  // The description names the track's clock, by which its reports are placed.
  clear_sdp_store();
  rtsp_store_sdp(1, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n\r\n", 0, follow_on::same);
  udp_probe video;
  udp_probe audio_ports;
  ASSERT_TRUE(video.open());
  ASSERT_TRUE(audio_ports.open());
  play(204, 1, "RTP/AVP;unicast;client_port=" + std::to_string(video.port) + "-" + std::to_string(video.port + 1),
       "RTP/AVP;unicast;client_port=" + std::to_string(audio_ports.port) + "-" +
           std::to_string(audio_ports.port + 1));

  push(1, true, h265_slice);
  push(1, true, rtcp);  // a report of the track reaches a waiting UDP client
  EXPECT_EQ(video.receive(1).substr(0, 16), rtcp.substr(0, 16)) << "all but its RTP time, placed by the packets";
  push(1, false, audio);
  EXPECT_EQ(video.receive(0, 200), "");
  EXPECT_EQ(audio_ports.receive(0, 50), "");

  push(1, true, h265_ap_vps);
  push(1, true, h265_slice);
  push(1, false, audio);
  EXPECT_EQ(video.receive(0), h265_ap_vps);
  EXPECT_EQ(video.receive(0), h265_slice);
  EXPECT_EQ(audio_ports.receive(0), audio);
  clear_sdp_store();
}

// A sender report of the packets above (SSRC 1) whose wall time is now.
std::string report_now() {
  uint8_t r[28] = {0x80, 200, 0, 6, 0, 0, 0, 1};
  const int64_t us = platform::clock().realtime_us();
  put32(r + 8, uint32_t(us / 1000000 + 2208988800LL));
  put32(r + 12, uint32_t((uint64_t(us % 1000000) << 32) / 1000000));
  return std::string(reinterpret_cast<const char*>(r), sizeof r);
}

// Seconds a report's RTP time lies past another's, less the seconds its wall
// time does: 0 when both name one mapping.
double mapping_step(const std::string& before, const std::string& after, int clock) {
  auto at = [](const std::string& r, size_t i) { return be32(reinterpret_cast<const uint8_t*>(r.data()) + i); };
  const double wall = (double(at(after, 8)) - at(before, 8)) + (double(at(after, 12)) - at(before, 12)) / 4294967296.0;
  return double(int32_t(at(after, 16) - at(before, 16))) / clock - wall;
}

// The CNAME a compound RTCP packet's source description gives; empty when it
// has none.
std::string cname_of(const std::string& compound) {
  size_t at = 0;
  while (at + 10 <= compound.size()) {
    const size_t size = (size_t(uint8_t(compound[at + 2])) << 8 | uint8_t(compound[at + 3])) * 4 + 4;
    if (uint8_t(compound[at + 1]) == 202 && compound[at + 8] == 1) return compound.substr(at + 10, uint8_t(compound[at + 9]));
    at += size;
  }
  return "";
}

// A UDP session is sent a report of each of its tracks, made then, just
// before its first packet of the track: in the track's first second, before
// its output sent a report (the track's counts as they stand), and once the
// output's reports came, on the mapping they give. So a player that lines
// its tracks up by the reports never has to move one it plays. Every report
// names one CNAME for the stream's tracks.
TEST_F(forwarding, a_udp_session_gets_a_report_of_each_track_before_its_first_packet_of_it) {
  clear_sdp_store();
  rtsp_store_sdp(3, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n\r\n", 0, follow_on::same);
  rtsp_store_sdp(3, false, false, "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n\r\n", 0,
                 follow_on::same);
  const int clocks[2] = {90000, 48000};  // video, audio
  udp_probe first[2], later[2];
  for (auto* p : {&first[0], &first[1], &later[0], &later[1]}) ASSERT_TRUE(p->open());
  auto transport = [](const udp_probe& p) {
    return "RTP/AVP;unicast;client_port=" + std::to_string(p.port) + "-" + std::to_string(p.port + 1);
  };
  // Playing before the stream's first packet.
  play(230, 3, transport(first[0]), transport(first[1]));
  push(3, true, sps);
  push(3, true, slice);
  std::string made[2];
  made[0] = first[0].receive(1, 0);
  ASSERT_GE(made[0].size(), 28u) << "no video report before the first video packet";
  EXPECT_EQ(uint8_t(made[0][1]), 200);
  EXPECT_EQ(be32(reinterpret_cast<const uint8_t*>(made[0].data()) + 20), 1u) << "packets as they stood";
  EXPECT_EQ(be32(reinterpret_cast<const uint8_t*>(made[0].data()) + 24), uint32_t(sps.size() - 12)) << "octets";
  EXPECT_EQ(first[0].receive(0), sps);
  EXPECT_EQ(first[1].receive(1, 50), "") << "no sound yet, no report of it";
  push(3, false, audio);  // the sound's first packet comes later
  made[1] = first[1].receive(1, 0);
  ASSERT_GE(made[1].size(), 28u) << "no audio report before the first audio packet";
  EXPECT_EQ(made[1].substr(4, 4), audio.substr(8, 4)) << "the track's SSRC";
  EXPECT_EQ(first[1].receive(0), audio);
  EXPECT_FALSE(cname_of(made[0]).empty());
  EXPECT_EQ(cname_of(made[0]), cname_of(made[1])) << "one CNAME for the stream's tracks";

  // The outputs' reports.
  push(3, true, report_now());
  push(3, false, report_now());
  std::string reports[2];
  for (int i = 0; i < 2; ++i) {
    reports[i] = first[i].receive(1);
    ASSERT_GE(reports[i].size(), 28u);
    EXPECT_EQ(cname_of(reports[i]), cname_of(made[0])) << "the outputs' reports name it too";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // so the new reports name a later instant
  play(232, 3, transport(later[0]), transport(later[1]));
  push(3, true, sps);  // the session's first packet, held with its picture
  push(3, false, audio);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "video" : "audio");
    const std::string r = later[i].receive(1, 0);
    ASSERT_GE(r.size(), 28u) << "no report before the first packet";
    EXPECT_EQ(uint8_t(r[1]), 200);
    EXPECT_EQ(r.substr(4, 4), reports[i].substr(4, 4)) << "the track's SSRC";
    EXPECT_GT(mapping_step(reports[i], r, 1), 0.25) << "made when the session began";
    EXPECT_NEAR(mapping_step(reports[i], r, clocks[i]), 0, 0.002);
    EXPECT_EQ(cname_of(r), cname_of(made[0]));
  }
  push(3, true, slice);
  EXPECT_EQ(later[0].receive(0), sps);
  EXPECT_EQ(later[1].receive(0), audio);
  // Once told, a session gets the track's reports as they come, and no more.
  push(3, true, slice);
  push(3, false, audio);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(later[i].receive(1, 50), "");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(first[i].receive(1, 0), "");
  clear_sdp_store();
}

// Every session is sent a report of each track made then ahead of its first
// packet of the track, on its track's RTCP channel or port, in the order a
// player reads them (here a UDP player takes RTP and RTCP of a track on one
// port), then the output's reports; a session that a connection begins after
// ending another (TEARDOWN, SETUP, PLAY between two packets) is told afresh.
// An interleaved track set up with one channel has no place for RTCP and
// gets none. Every report names the stream's one CNAME.
TEST_F(forwarding, each_session_gets_a_report_of_a_track_ahead_of_its_first_packet_of_it) {
  enum class way { channel_pairs, lone_channels, udp_one_port };
  struct report_case {
    const char* name;
    way transport;
    int stream;
    conn_id id;
    bool reports;
  };
  const report_case cases[] = {
      {"interleaved, two channels a track", way::channel_pairs, 5, 280, true},
      {"interleaved, one channel a track", way::lone_channels, 6, 281, false},
      {"UDP, RTP and RTCP of a track on one port", way::udp_one_port, 7, 282, true},
  };
  const std::string video_sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n\r\n";
  const std::string audio_sdp = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n\r\n";
  const std::string next = packet({0x41, 0x9a}, 1200, 0xe0, 1);
  const std::string sps2 = packet({0x67, 0x42, 0x00, 0x1f}, 0, 0x60, 2);
  const std::string idr2 = packet({0x65, 0x88}, 1200, 0xe0, 2);
  const std::string audio2 = packet({0x00, 0x10}, 300, 0x61, 3);
  const std::string next2 = packet({0x41, 0x9a}, 1200, 0xe0, 3);
  const std::pair<const std::string*, const char*> names[] = {
      {&sps, "sps"}, {&slice, "slice"}, {&next, "next"}, {&audio, "audio"},
      {&sps2, "sps2"}, {&idr2, "idr2"}, {&audio2, "audio2"}, {&next2, "next2"}};
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.name);
    rtsp_store_sdp(c.stream, true, false, video_sdp.c_str(), 0, follow_on::same);
    rtsp_store_sdp(c.stream, false, false, audio_sdp.c_str(), 0, follow_on::same);
    udp_probe ports[2];  // video, audio
    std::string transports[2];
    int rtp_channel[2] = {0, 2};
    int rtcp_channel[2] = {1, 3};
    for (int track = 0; track < 2; ++track) {
      switch (c.transport) {
        case way::channel_pairs:
          transports[track] = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp_channel[track]) + "-" +
                              std::to_string(rtcp_channel[track]);
          break;
        case way::lone_channels:
          rtp_channel[track] = 4 + 2 * track;
          rtcp_channel[track] = -1;
          transports[track] = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp_channel[track]);
          break;
        case way::udp_one_port:
          ASSERT_TRUE(ports[track].open());
          transports[track] = "RTP/AVP;unicast;client_port=" + std::to_string(ports[track].port) + "-" +
                              std::to_string(ports[track].port);
          break;
      }
    }
    // What the player got of each track since the last look, in order: the
    // packets' names, "report" for a sender report where it belongs.
    std::vector<std::string> cnames;
    std::string held;  // what the connection got, until both tracks were looked at
    auto name_of = [&](const std::string& p, bool on_rtcp_place) -> std::string {
      if (is_rtcp_packet(p)) {
        if (!on_rtcp_place || p.size() < 28 || uint8_t(p[1]) != 200) return "misplaced-rtcp";
        cnames.push_back(cname_of(p));
        return "report";
      }
      for (const auto& n : names) {
        if (*n.first == p) return n.second;
      }
      return "unknown";
    };
    auto got = [&](int track) {
      std::string seen;
      auto add = [&](const std::string& name) { seen += (seen.empty() ? "" : " ") + name; };
      if (c.transport == way::udp_one_port) {
        for (std::string d = ports[track].receive(0, 1000); !d.empty(); d = ports[track].receive(0, 100))
          add(name_of(d, true));
        return seen;
      }
      held += service->take(c.id);
      for (const auto& f : frames_of(held)) {
        if (f.first == rtp_channel[track] || f.first == rtcp_channel[track])
          add(name_of(f.second, f.first == rtcp_channel[track]));
      }
      return seen;
    };
    auto expect = [&](const char* what) { return std::string(c.reports ? "report " : "") + what; };

    play(c.id, c.stream, transports[0], transports[1]);
    push(c.stream, true, sps);
    push(c.stream, true, slice);
    push(c.stream, false, audio);
    push(c.stream, true, next);
    EXPECT_EQ(got(0), expect("sps slice next"));
    EXPECT_EQ(got(1), expect("audio"));
    held.clear();

    // The output's reports, as they come.
    push(c.stream, true, report_now());
    push(c.stream, false, report_now());
    for (int track = 0; track < 2; ++track) EXPECT_EQ(got(track), c.reports ? "report" : "");
    held.clear();

    // The connection ends its session and begins another between two packets.
    const std::string url = "rtsp://127.0.0.1:18554/live/" + std::to_string(c.stream);
    request(c.id, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 6\r\n\r\nSETUP " + url +
                      "/track1 RTSP/1.0\r\nCSeq: 7\r\nTransport: " + transports[0] + "\r\n\r\nSETUP " + url +
                      "/track2 RTSP/1.0\r\nCSeq: 8\r\nTransport: " + transports[1] + "\r\n\r\nPLAY " + url +
                      " RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    service->take(c.id);
    push(c.stream, true, sps2);
    push(c.stream, true, idr2);
    push(c.stream, false, audio2);
    push(c.stream, true, next2);
    EXPECT_EQ(got(0), expect("sps2 idr2 next2"));
    EXPECT_EQ(got(1), expect("audio2"));
    held.clear();

    EXPECT_EQ(cnames.size(), c.reports ? 6u : 0u);
    for (const std::string& cname : cnames) {
      EXPECT_FALSE(cname.empty());
      EXPECT_EQ(cname, cnames.front()) << "one CNAME for the stream's tracks";
    }
    manager->on_close(c.id);
  }
  clear_sdp_store();
}

// A connection whose send list drops the message with a session's first
// report drops the packets behind it too; the session is told with the
// next message it takes, never a packet before a report.
TEST_F(forwarding, a_report_dropped_with_its_packets_leads_the_next_message) {
  rtsp_store_sdp(8, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n\r\n", 0, follow_on::same);
  play(290, 8, "RTP/AVP/TCP;unicast;interleaved=0-1");
  service->refuse_media = 1;
  push(8, true, sps);
  push(8, true, slice);
  EXPECT_EQ(service->take(290), "");
  const std::string next = packet({0x41, 0x9a}, 1200, 0xe0, 1);
  push(8, true, next);
  const auto frames = frames_of(service->take(290));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 1) << "the video RTCP channel";
  EXPECT_EQ(uint8_t(frames[0].second[1]), 200) << "a sender report";
  EXPECT_EQ(frames[1], std::make_pair(0, next));
  clear_sdp_store();
}

TEST_F(forwarding, udp_client_gets_each_packet_of_a_gathered_picture_as_its_own_datagram) {
  config.s.ts_over_rtsp = true;
  udp_probe client;
  ASSERT_TRUE(client.open());
  play(242, 0, "RTP/AVP;unicast;client_port=" + std::to_string(client.port) + "-" + std::to_string(client.port + 1));
  std::vector<std::string> picture = {packet({0x78, 0x00}, 40, 0x60, 5)};
  for (int i = 0; i < 50; ++i) picture.push_back(packet({0x7c, uint8_t(i)}, 1400, 0x60, 5));
  picture.push_back(packet({0x7c, 0x45}, 700, 0xe0, 5));
  for (const auto& p : picture) push(0, true, p);
  for (const auto& p : picture) EXPECT_EQ(client.receive(0), p);
  EXPECT_EQ(client.receive(0, 50), "");
}

TEST_F(forwarding, a_failing_destination_is_logged_once_and_leaves_gso_to_the_others) {
  config.s.ts_over_rtsp = true;  // no key-frame wait
  udp_probe good;
  ASSERT_TRUE(good.open());
  // Taking GSO trains whole, the good client sees on the wire whether the
  // server sent a picture as one GSO send (one read of many packets) or
  // packet by packet.
  int on = 1;
  if (setsockopt(good.fd[0], SOL_UDP, UDP_GRO, &on, sizeof on) != 0) GTEST_SKIP() << "no UDP GRO on this kernel";
  // A session no packet can reach plays ahead of it. SETUP refuses such a
  // port, so the session enters the table directly.
  rtsp_session bad;
  bad.conn_id = 250;
  bad.video_rtp = 0;
  bad.video_rtcp = 1;
  bad.peer_address = "127.0.0.1";
  ASSERT_TRUE(resolve_peer(bad));
  bad.transport = rtsp_transport_udp;
  sessions.add(0, bad);
  play(252, 0, "RTP/AVP;unicast;client_port=" + std::to_string(good.port) + "-" + std::to_string(good.port + 1));

  std::string sent;
  size_t packets = 0;
  testing::internal::CaptureStdout();
  for (uint8_t picture = 1; picture <= 5; ++picture) {
    for (int i = 0; i < 8; ++i) {
      std::string p = packet({0x7c, uint8_t(i)}, 1200, i == 7 ? 0xe0 : 0x60, picture);
      push(0, true, p);
      sent += p;
      ++packets;
    }
  }
  std::string log = testing::internal::GetCapturedStdout();
  std::string received;
  size_t reads = 0;
  for (std::string r = good.receive(0); !r.empty(); r = good.receive(0, 200)) {
    received += r;
    ++reads;
  }
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
  EXPECT_LT(reads, packets / 2) << "the good client was sent packet by packet";
  size_t lines = 0;
  for (size_t at = log.find("sendto("); at != std::string::npos; at = log.find("sendto(", at + 1)) ++lines;
  EXPECT_LE(lines, 1u) << log.substr(0, 2000);
}

TEST_F(forwarding, every_playing_client_gets_each_packet_and_a_closed_one_stops) {
  config.s.ts_over_rtsp = true;
  udp_probe a;
  udp_probe b;
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  play(206, 2, "RTP/AVP;unicast;client_port=" + std::to_string(a.port) + "-" + std::to_string(a.port + 1));
  play(208, 2, "RTP/AVP;unicast;client_port=" + std::to_string(b.port) + "-" + std::to_string(b.port + 1));
  play(210, 2, "RTP/AVP/TCP;unicast;interleaved=0-1");
  play(212, 2, "RTP/AVP/TCP;unicast;interleaved=0-1");
  push(2, true, slice);
  EXPECT_EQ(a.receive(0), slice);
  EXPECT_EQ(b.receive(0), slice);
  auto sent = service->take_all();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 210u);
  EXPECT_EQ(sent[1].id, 212u);

  manager->on_close(206);
  manager->on_close(210);
  EXPECT_EQ(manager->connection_count(), 2);
  push(2, true, slice);
  EXPECT_EQ(b.receive(0), slice);
  EXPECT_EQ(a.receive(0, 100), "");
  sent = service->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 212u);
}

// The same packet from another output (another SSRC).
std::string from_source(std::string p, uint8_t ssrc) {
  p[11] = char(ssrc);
  return p;
}

// A codec change while players play: those described the old codec are sent
// away as the new codec's first packet would reach them, the interleaved one
// by its connection's close, the UDP one by an RTCP goodbye on each of its
// RTCP ports and then its close, and they get nothing of the new codec. A
// player that came between the new description and the new codec's first
// packet was described the new codec: it waits for it (the new cycle's audio
// comes first) and plays it.
TEST_F(forwarding, a_codec_change_ends_the_sessions_described_the_old_codec) {
  // Loopback datagrams can wait for a busy machine's network processing.
  constexpr int arrives_ms = 10000;
  clear_sdp_store();
  const std::string aac = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n\r\n";
  rtsp_store_sdp(0, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n\r\n", 0, follow_on::same);
  rtsp_store_sdp(0, false, false, aac.c_str(), 0, follow_on::same);
  udp_probe video;
  udp_probe audio_ports;
  ASSERT_TRUE(video.open());
  ASSERT_TRUE(audio_ports.open());
  play(300, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
  play(301, 0, "RTP/AVP;unicast;client_port=" + std::to_string(video.port) + "-" + std::to_string(video.port + 1),
       "RTP/AVP;unicast;client_port=" + std::to_string(audio_ports.port) + "-" +
           std::to_string(audio_ports.port + 1));
  push(0, true, sps);
  push(0, true, slice);
  EXPECT_EQ(video.receive(0, arrives_ms), sps);
  EXPECT_EQ(video.receive(0, arrives_ms), slice);
  EXPECT_EQ(without_reports(service->take(300)), framed(0, sps) + framed(0, slice));

  // The new cycle: H.265 is described, and a player comes and is told so.
  config.s.streams[0].codec = codec_h265;
  rtsp_store_sdp(0, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n\r\n", 0, follow_on::same);
  rtsp_store_sdp(0, false, false, aac.c_str(), 0, follow_on::same);
  play(302, 0, "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
  const std::string new_audio = from_source(audio, 2);
  push(0, false, new_audio);
  EXPECT_TRUE(service->closed.empty()) << "no player is sent away for audio of the kind it was told";
  EXPECT_EQ(audio_ports.receive(0, arrives_ms), new_audio);
  EXPECT_EQ(service->take(302), "") << "waits for the codec it was told";

  const std::string vps = from_source(h265_ap_vps, 2);
  const std::string picture = from_source(h265_slice, 2);
  push(0, true, vps);
  push(0, true, picture);
  EXPECT_EQ(service->closed, (std::vector<conn_id>{300, 301}));
  for (udp_probe* ports : {&video, &audio_ports}) {
    std::string goodbye = ports->receive(1, arrives_ms);
    // The reports each track's first packets came after.
    while (goodbye.size() >= 2 && uint8_t(goodbye[1]) == 200) goodbye = ports->receive(1, arrives_ms);
    ASSERT_EQ(goodbye.size(), 16u);
    EXPECT_EQ(uint8_t(goodbye[1]), 201) << "an empty receiver report first";
    EXPECT_EQ(uint8_t(goodbye[9]), 203) << "then the goodbye";
    EXPECT_EQ(goodbye.substr(12, 4), goodbye.substr(4, 4)) << "of one source";
  }
  EXPECT_EQ(video.receive(0, 200), "") << "nothing of the new codec";
  EXPECT_EQ(without_reports(service->take(300)), framed(2, new_audio)) << "the audio it was told, none of the new codec";
  std::string got = without_reports(service->take(302));
  EXPECT_EQ(got, framed(0, vps) + framed(0, picture));
  auto left = sessions.snapshot(0);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().conn_id, 302u);
  clear_sdp_store();
}

// The same change on a stream sent by multicast: the group's video RTCP port
// hears a goodbye from the old source before the new codec's first packet
// reaches its RTP port; the player described the old codec is sent away by
// its connection's close (giving its reference back), the one that came
// between the new description and the new codec's first packet stays and
// keeps the group open.
TEST_F(forwarding, a_codec_change_on_a_multicast_stream_says_goodbye_to_the_group) {
  constexpr int arrives_ms = 10000;
  clear_sdp_store();
  rtsp_store_sdp(4, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n\r\n", 0, follow_on::same);
  udp_probe group;
  ASSERT_TRUE(group.open());
  config.s.streams[4].enable = rtsp_enable_multicast;
  config.s.streams[4].multicast_ip = "127.0.0.1";  // the send path of a group, no membership
  config.s.streams[4].multicast_port = group.port;
  play(310, 4, "RTP/AVP;multicast");
  push(4, true, sps);
  push(4, true, slice);
  EXPECT_EQ(group.receive(0, arrives_ms), sps);
  EXPECT_EQ(group.receive(0, arrives_ms), slice);
  const std::string first_report = group.receive(1, arrives_ms);
  ASSERT_GE(first_report.size(), 28u);
  EXPECT_EQ(uint8_t(first_report[1]), 200) << "a report before the first packet";
  EXPECT_EQ(group.receive(1, 100), "") << "no goodbye for the first source";

  config.s.streams[4].codec = codec_h265;
  rtsp_store_sdp(4, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n\r\n", 0, follow_on::same);
  play(311, 4, "RTP/AVP;multicast");
  EXPECT_EQ(multicast.references(4), 2);
  const std::string vps = from_source(h265_ap_vps, 2);
  push(4, true, vps);
  std::string goodbye = group.receive(1, arrives_ms);
  ASSERT_EQ(goodbye.size(), 16u);
  EXPECT_EQ(uint8_t(goodbye[9]), 203);
  EXPECT_EQ(goodbye.substr(12, 4), slice.substr(8, 4)) << "from the source the players had";
  const std::string told = group.receive(1, arrives_ms);
  ASSERT_GE(told.size(), 28u);
  EXPECT_EQ(uint8_t(told[1]), 200) << "the new source's first packet comes after a report of it";
  EXPECT_EQ(told.substr(4, 4), vps.substr(8, 4));
  EXPECT_EQ(group.receive(0, arrives_ms), vps);
  EXPECT_EQ(service->closed, std::vector<conn_id>{310});
  manager->on_close(310);
  EXPECT_EQ(multicast.references(4), 1);
  auto left = sessions.snapshot(4);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().conn_id, 311u);
  push(4, true, from_source(h265_slice, 2));
  EXPECT_EQ(group.receive(1, 100), "") << "one goodbye";
  EXPECT_EQ(service->closed, std::vector<conn_id>{310});
  manager->on_close(311);
  clear_sdp_store();
}

TEST_F(forwarding, multicast_stream_goes_to_its_group_sockets_while_referenced) {
  udp_probe group;
  ASSERT_TRUE(group.open());
  // A unicast address as "group": no membership is joined outside a private
  // network, the send path is the same.
  config.s.streams[3].enable = rtsp_enable_multicast;
  config.s.streams[3].multicast_ip = "127.0.0.1";
  config.s.streams[3].multicast_port = group.port;
  clear_sdp_store();
  rtsp_store_sdp(3, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n\r\n", 0, follow_on::same);
  push(3, true, slice);
  EXPECT_EQ(group.receive(0, 100), "");

  play(220, 3, "RTP/AVP;multicast");
  play(222, 3, "RTP/AVP;multicast");
  EXPECT_EQ(multicast.references(3), 2);
  push(3, true, slice);
  // The group's first packet of the track comes after a report made then.
  const std::string first_made = group.receive(1, 0);
  ASSERT_GE(first_made.size(), 28u) << "no report before the group's first packet";
  EXPECT_EQ(first_made.substr(0, 8), rtcp.substr(0, 8));
  push(3, true, rtcp);
  EXPECT_EQ(group.receive(0), slice);
  EXPECT_EQ(group.receive(1).substr(0, 16), rtcp.substr(0, 16)) << "all but its RTP time, placed by the packets";
  EXPECT_TRUE(service->take_all().empty());
  // A session that begins to play: the group gets a report made now before
  // the next packet.
  play(224, 3, "RTP/AVP;multicast");
  push(3, true, slice);
  const std::string made = group.receive(1, 0);
  ASSERT_GE(made.size(), rtcp.size());
  EXPECT_EQ(made.substr(0, 8), rtcp.substr(0, 8)) << "a sender report of the track's source";
  const double ntp_now = double(platform::clock().realtime_us()) / 1e6 + 2208988800.0;
  EXPECT_NEAR(double(be32(reinterpret_cast<const uint8_t*>(made.data()) + 8)), ntp_now, 5);
  EXPECT_EQ(group.receive(0), slice);
  push(3, true, slice);
  EXPECT_EQ(group.receive(1, 50), "") << "only when a session begins";
  EXPECT_EQ(group.receive(0), slice);
  // One that the same connection begins after ending its own between two
  // packets begins too.
  const std::string url = "rtsp://127.0.0.1:18554/live/3";
  request(224, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 6\r\n\r\nSETUP " + url +
                   "/track1 RTSP/1.0\r\nCSeq: 7\r\nTransport: RTP/AVP;multicast\r\n\r\nPLAY " + url +
                   " RTSP/1.0\r\nCSeq: 8\r\n\r\n");
  push(3, true, slice);
  const std::string again = group.receive(1, 0);
  ASSERT_GE(again.size(), rtcp.size()) << "no report for the new session";
  EXPECT_EQ(again.substr(0, 8), rtcp.substr(0, 8));
  EXPECT_EQ(group.receive(0), slice);
  manager->on_close(224);

  request(220, "TEARDOWN rtsp://127.0.0.1:18554/live/3 RTSP/1.0\r\nCSeq: 6\r\n\r\n");
  EXPECT_TRUE(multicast.active(3));
  manager->on_close(222);  // gone without TEARDOWN: its reference is given back
  EXPECT_EQ(multicast.references(3), 0);
  EXPECT_FALSE(multicast.active(3));
  push(3, true, slice);
  EXPECT_EQ(group.receive(0, 100), "");
  clear_sdp_store();
}

TEST_F(forwarding, udp_base_port_is_announced_in_setup) {
  int base = manager->udp_base_port();
  EXPECT_GE(base, 20080);
  manager->on_accept(230, 18554);
  request(230, "DESCRIBE rtsp://h/live/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  service->take(230);
  request(230, "SETUP rtsp://h/live/0/track2 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;client_port=5002-5003\r\n\r\n");
  EXPECT_NE(service->take(230).find("server_port=" + std::to_string(base + 2) + "-" + std::to_string(base + 3)),
            std::string::npos);
}

}  // namespace
