// Joining and feeding the HTTP media bodies, against a recording socket service.
#include "servers/web/http_stream.h"

#include "core/config/config.h"
#include "core/codec/nal_scan.h"
#include "outputs/flv_splitter.h"
#include "outputs/follow_on.h"
#include "outputs/output_types.h"
#include "outputs/server_sinks.h"
#include "servers/web/http_service.h"
#include "tests/media/recording_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {
const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }
}  // namespace

class http_stream_test : public ::testing::Test {
 protected:
  recording_service service;
  http_service routes;
  http_stream stream{&routes, &service};
  // One FLV tag of stream 0, as the splitter hands it on: of the stream's
  // first container.
  void flv(const char* tag, int kind) {
    stream.push_flv(0, bytes(tag), std::strlen(tag), kind, follow_on::starts_over);
  }
};

TEST_F(http_stream_test, ts_client_gets_the_head_before_any_chunk) {
  stream.push_ts(0, bytes("early"), 5);
  stream.request_ts(0, 100);
  stream.push_ts(0, bytes("chunk1"), 6);
  stream.push_ts(1, bytes("other"), 5);
  ASSERT_EQ(service.sent[100].size(), 2u);
  EXPECT_EQ(service.sent[100][0], http_stream_headers[13]);
  EXPECT_EQ(service.sent[100][1], "chunk1");
  stream.remove_client(100);
  stream.push_ts(0, bytes("after"), 5);
  EXPECT_EQ(service.sent[100].size(), 2u);
}

TEST_F(http_stream_test, flv_client_waits_for_a_key_tag_then_gets_the_header_first) {
  flv("HDR", 3);
  stream.request_flv(0, 102);
  flv("delta", 0);
  flv("audio", 2);
  flv("key", 1);
  flv("delta2", 0);
  stream.flv_written();
  std::vector<std::string> expected = {http_stream_headers[0], "HDR", "key", "delta2"};
  EXPECT_EQ(service.sent[102], expected);
}

// Audio tags wait for the next video tag and go out in front of it in one
// message, in the order they came; a client that starts at a key tag gets
// nothing from before it. Here every picture is a frame of its own.
TEST_F(http_stream_test, flv_audio_rides_in_front_of_the_next_video_tag) {
  auto push = [&](const char* tag, int kind) {
    flv(tag, kind);
    if (kind != 2) stream.flv_written();
  };
  push("HDR", 3);
  stream.request_flv(0, 110);
  push("key1", 1);
  push("a1", 2);
  push("a2", 2);
  stream.request_flv(0, 112);
  push("d1", 0);
  push("a3", 2);
  push("key2", 1);
  push("a4", 2);
  push("d2", 0);
  std::vector<std::string> first = {http_stream_headers[0], "HDR", "key1", "a1a2d1", "a3", "key2", "a4d2"};
  std::vector<std::string> late = {http_stream_headers[0], "HDR", "key2", "a4d2"};
  EXPECT_EQ(service.sent[110], first);
  EXPECT_EQ(service.sent[112], late);
}

// What the muxer lets go while one picture is handed to the outputs (its
// interleaving can release two pictures and their audio at once) goes out as
// one message per client when the picture has been handed on, in order. A
// key tag that a client waits for still starts that client there: those
// already receiving get what came before it first.
TEST_F(http_stream_test, flv_tags_of_one_frame_go_out_together_and_start_points_still_cut) {
  flv("HDR", 3);
  stream.request_flv(0, 120);
  flv("key1", 1);
  stream.flv_written();
  flv("d1", 0);
  flv("a1", 2);
  flv("d2", 0);
  EXPECT_EQ(service.sent[120].size(), 3u) << "nothing goes out before the frame is handed on";
  stream.flv_written();
  stream.flv_written();
  stream.request_flv(0, 122);
  flv("d3", 0);
  flv("a2", 2);
  flv("key2", 1);
  flv("d4", 0);
  stream.flv_written();
  std::vector<std::string> first = {http_stream_headers[0], "HDR", "key1", "d1a1d2", "d3", "a2", "key2", "d4"};
  std::vector<std::string> late = {http_stream_headers[0], "HDR", "key2", "d4"};
  EXPECT_EQ(service.sent[120], first);
  EXPECT_EQ(service.sent[122], late);
}

TEST_F(http_stream_test, fmp4_client_gets_the_init_segment_before_its_first_fragment) {
  stream.push_fmp4(2, bytes("INIT"), 4, 3, follow_on::starts_over);
  stream.push_fmp4(2, bytes("frag0"), 5, 1, follow_on::starts_over);
  stream.request_fmp4(2, 104);
  stream.push_fmp4(2, bytes("frag1"), 5, 0, follow_on::starts_over);
  std::vector<std::string> expected = {http_stream_headers[1], "INIT", "frag1"};
  EXPECT_EQ(service.sent[104], expected);
}

TEST_F(http_stream_test, mjpeg_parts_and_snapshots) {
  stream.request_jpg(0, 106);
  EXPECT_NE(service.sent[106][0].find("Content-Length: 0\r\n"), std::string::npos);
  stream.request_mjpg(0, 108);
  stream.request_mjpg(0, 110);
  stream.push_jpeg(0, bytes("JPEGDATA"), 8);
  std::string part = "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: 8\r\n\r\nJPEGDATA\r\n";
  EXPECT_EQ(service.sent[108].back(), part);
  EXPECT_EQ(service.sent[110].back(), part);
  EXPECT_EQ(service.media_flags.back(), 1);
  stream.request_jpg(0, 112);
  ASSERT_EQ(service.sent[112].size(), 2u);
  EXPECT_NE(service.sent[112][0].find("Content-Length: 8\r\n"), std::string::npos);
  EXPECT_EQ(service.sent[112][1], "JPEGDATA");
}

TEST_F(http_stream_test, private_head_announces_no_length) {
  stream.request_private(1, 114);
  ASSERT_EQ(service.sent[114].size(), 1u);
  EXPECT_EQ(service.sent[114][0].find("Content-Length"), std::string::npos);
  stream.push_private(1, bytes("frame"), 5);
  EXPECT_EQ(service.sent[114].back(), "frame");
}

TEST_F(http_stream_test, hls_segment_paths) {
  box_cfg().hls_buffer_number = 5;
  box_cfg().hls_splitter_time = 2;
  stream.playlist(0).read_available_kib = [] { return int64_t(1) << 30; };
  EXPECT_FALSE(stream.request_m3u8(0, 116));
  for (uint64_t i = 118; i < 126; ++i) {
    varn::shared_buffer seg;
    seg.payload->assign("TSDATA", 6);
    seg.duration = 180000;
    seg.pts = i;
    stream.push_hls_segment(0, seg);
  }
  EXPECT_TRUE(stream.request_m3u8(0, 116));
  EXPECT_NE(service.sent[116][0].find("#EXTM3U\n"), std::string::npos);
  struct {
    const char* path;
    bool found;
  } rows[] = {{"/0_123.ts", true}, {"/live/0_118.ts", true}, {"0_125.ts", true}, {"/9_1.ts", false},
              {"/0.ts", false},    {"/0_.ts", false},        {"/_5.ts", false},  {"/0_117.ts", false},
              {"/0_12x.ts", false}};
  for (const auto& r : rows) EXPECT_EQ(stream.request_hls_segment(r.path, 120), r.found) << r.path;
}

namespace {
// n TS packets; the ones listed in pes_starts begin a PES.
std::vector<uint8_t> ts_packets(size_t n, std::initializer_list<size_t> pes_starts, uint8_t fill) {
  std::vector<uint8_t> b(n * 188, fill);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = &b[i * 188];
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = 0x10;
  }
  for (size_t i : pes_starts) {
    uint8_t* p = &b[i * 188];
    p[1] |= 0x40;
    p[4] = 0;
    p[5] = 0;
    p[6] = 1;
  }
  return b;
}
}  // namespace

// Chunks are gathered until the muxer says the frame is written; the frame's
// tail, still in the muxer's buffer, goes out with it and is not sent again
// when the buffer reaches push_ts.
TEST_F(http_stream_test, ts_chunks_of_one_frame_go_out_as_one_message_at_its_end) {
  stream.request_ts(0, 130);
  auto as_text = [](const std::vector<uint8_t>& b, size_t from = 0, size_t n = std::string::npos) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size()).substr(from, n);
  };
  auto first = ts_packets(7, {0}, 0xa1);
  auto rest = ts_packets(7, {}, 0xa2);
  auto held = ts_packets(3, {}, 0xa3);  // first picture's tail, still in the muxer's buffer
  stream.push_ts(0, first.data(), first.size());
  stream.push_ts(0, rest.data(), rest.size());
  ASSERT_EQ(service.sent[130].size(), 1u);  // only the head so far
  stream.ts_frame_end(0, held.data(), held.size());
  ASSERT_EQ(service.sent[130].size(), 2u);
  EXPECT_EQ(service.sent[130][1], as_text(first) + as_text(rest) + as_text(held));

  // The buffer goes out later with the tail in front and the next picture's
  // first packets after it: only those are new.
  auto next = ts_packets(7, {3}, 0xa4);
  std::vector<uint8_t> chunk(held);
  chunk.insert(chunk.end(), next.begin(), next.begin() + 4 * 188);
  stream.push_ts(0, chunk.data(), chunk.size());
  stream.ts_frame_end(0, next.data() + 4 * 188, 3 * 188);
  ASSERT_EQ(service.sent[130].size(), 3u);
  EXPECT_EQ(service.sent[130][2], as_text(next));
  // A frame that ends with nothing new sends nothing.
  stream.push_ts(0, next.data() + 4 * 188, 3 * 188);
  stream.ts_frame_end(0, nullptr, 0);
  EXPECT_EQ(service.sent[130].size(), 3u);

  // Without clients the tails are still counted, so a client that joins later
  // never gets a tail twice.
  stream.remove_client(130);
  stream.ts_frame_end(0, held.data(), held.size());
  stream.request_ts(0, 132);
  stream.push_ts(0, held.data(), held.size());
  stream.push_ts(0, first.data(), first.size());
  stream.ts_frame_end(0, nullptr, 0);
  ASSERT_EQ(service.sent[132].size(), 2u);
  EXPECT_EQ(service.sent[132][1], as_text(first));
}

namespace {
std::string flv_tag(uint8_t type, const std::string& payload, uint32_t ms) {
  uint32_t n = uint32_t(payload.size());
  std::string t = {char(type), char(n >> 16), char(n >> 8), char(n), char(ms >> 16), char(ms >> 8), char(ms),
                   char(ms >> 24), 0, 0, 0};
  t += payload;
  uint32_t prev = n + 11;
  t += {char(prev >> 24), char(prev >> 16), char(prev >> 8), char(prev)};
  return t;
}
}  // namespace

// The muxer's bytes through the stream's FLV splitter into the client set: a
// late client starts with the current header and the next key picture, never
// with the stream's first picture. The rows cover streams whose header holds
// fewer sequence headers than the settings suggest.
TEST_F(http_stream_test, a_late_flv_client_gets_the_header_then_the_next_key_picture) {
  const std::string file_header("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
  const std::string script = flv_tag(18, std::string("\x02\0\x0aonMetaData", 13), 0);
  const std::string avc_seq = flv_tag(9, std::string("\x17\0\0\0\0\x01\x64", 7), 0);
  const std::string hevc_seq = flv_tag(9, std::string("\x90hvc1\x01", 6), 0);  // extended header, sequence start
  const std::string aac_seq = flv_tag(8, std::string("\xaf\0\x11\x90", 4), 0);
  auto key = [](uint32_t ms, char fill) { return flv_tag(9, "\x17\x01" + std::string(40, fill), ms); };
  auto delta = [](uint32_t ms, char fill) { return flv_tag(9, "\x27\x01" + std::string(20, fill), ms); };
  auto mp3 = [](uint32_t ms) { return flv_tag(8, "\x2f" + std::string(30, 'm'), ms); };

  struct row {
    const char* what;
    uint32_t ai_samplerate;
    std::string header_tags;  // what the muxer writes before the first picture
    std::string first_gop;
  } rows[] = {
      {"audio captured but not muxed", 48000, script + avc_seq, key(1000, 'a') + delta(1040, 'b')},
      {"no audio", 0, script + avc_seq, key(1000, 'a') + delta(1040, 'b')},
      {"aac muxed", 48000, script + avc_seq + aac_seq, key(1000, 'a') + delta(1040, 'b')},
      {"mp3 muxed: no audio sequence header", 48000, script + avc_seq, mp3(990) + key(1000, 'a')},
      {"extended hevc header", 48000, script + hevc_seq, key(1000, 'a') + delta(1040, 'b')},
  };
  uint32_t saved_rate = group_cfg().ai_samplerate;
  uint32_t saved_audio_only = box_cfg().audio_only, saved_video_only = box_cfg().video_only;
  box_cfg().audio_only = 0;
  box_cfg().video_only = 0;
  conn_id id = 300;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    group_cfg().ai_samplerate = r.ai_samplerate;
    flv_splitter splitter([this](int s, const uint8_t* d, size_t n, int kind, follow_on verdict) {
      stream.push_flv(s, d, n, kind, verdict);
    });
    std::string early = file_header + r.header_tags + r.first_gop;
    splitter.write(0, reinterpret_cast<const uint8_t*>(early.data()), early.size());
    id += 2;
    stream.request_flv(0, id);
    std::string later = delta(194000, 'c') + key(194040, 'd') + delta(194080, 'e');
    splitter.write(0, reinterpret_cast<const uint8_t*>(later.data()), later.size());
    stream.flv_written();
    std::vector<std::string> expected = {http_stream_headers[0], file_header + r.header_tags, key(194040, 'd'),
                                         delta(194080, 'e')};
    EXPECT_EQ(service.sent[id], expected);
    stream.remove_client(id);
  }
  group_cfg().ai_samplerate = saved_rate;
  box_cfg().audio_only = saved_audio_only;
  box_cfg().video_only = saved_video_only;
}

// An AMF0 number entry of the script tag's array: name, then the value.
std::string amf_number(const std::string& name, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  std::string e = {0, char(name.size())};
  e += name;
  e += '\0';
  for (int i = 7; i >= 0; --i) e += char(bits >> (8 * i));
  return e;
}

// A viewer that stays while the FLV output opens a new container that
// follows on from the last gets no second file header, and tag times that
// follow on from the last it got by a frame; one that does not follow on (as
// the output judged it when it opened it) ends it.
TEST_F(http_stream_test, flv_viewers_go_on_across_a_new_container_that_follows_on_and_are_ended_by_another) {
  const std::string file_header("FLV\x01\x01\0\0\0\x09\0\0\0\0", 13);
  auto script = [](double width) {
    return flv_tag(18, std::string("\x02\0\x0aonMetaData\x08\0\0\0\x03", 18) + amf_number("videocodecid", 7) +
                           amf_number("width", width) + amf_number("height", 360) + std::string("\0\0\x09", 3),
                   0);
  };
  const std::string avc_seq = flv_tag(9, std::string("\x17\0\0\0\0\x01\x64", 7), 0);
  auto key = [](uint32_t ms) { return flv_tag(9, "\x17\x01" + std::string(40, 'k'), ms); };
  auto delta = [](uint32_t ms) { return flv_tag(9, "\x27\x01" + std::string(20, 'd'), ms); };
  uint32_t saved_rate = group_cfg().ai_samplerate;
  uint32_t saved_audio_only = box_cfg().audio_only;
  group_cfg().ai_samplerate = 0;
  box_cfg().audio_only = 0;
  flv_splitter splitter([this](int s, const uint8_t* d, size_t n, int kind, follow_on verdict) {
    stream.push_flv(s, d, n, kind, verdict);
  });
  auto container = [&](double width, uint32_t from_ms, follow_on verdict) {
    splitter.reset();
    splitter.begin(verdict);
    std::string b = file_header + script(width) + avc_seq + key(from_ms) + delta(from_ms + 40);
    splitter.write(0, reinterpret_cast<const uint8_t*>(b.data()), b.size());
    stream.flv_written();
  };
  stream.request_flv(0, 400);
  container(640, 1000, follow_on::starts_over);
  const std::string header = file_header + script(640) + avc_seq;
  EXPECT_EQ(service.sent[400],
            (std::vector<std::string>{http_stream_headers[0], header, key(1000), delta(1040)}));
  container(640, 1000, follow_on::same);
  EXPECT_EQ(service.sent[400], (std::vector<std::string>{http_stream_headers[0], header, key(1000), delta(1040),
                                                         key(1080), delta(1120)}));
  EXPECT_TRUE(service.closed.empty());
  container(1280, 1000, follow_on::starts_over);
  EXPECT_EQ(service.closed, std::vector<conn_id>{400});
  EXPECT_EQ(service.sent[400].size(), 6u);
  group_cfg().ai_samplerate = saved_rate;
  box_cfg().audio_only = saved_audio_only;
}

// The outputs ask these counts whether to mux at all: a client waiting for
// its start point counts, one that left does not, and once the server has
// gone nobody watches (the outputs still asking then close).
TEST_F(http_stream_test, installed_hooks_count_the_flv_and_fmp4_clients_of_each_stream) {
  install_http_stream(&stream);
  {
    auto s = current_http_sinks();
    ASSERT_NE(s->flv_clients, nullptr);
    ASSERT_NE(s->fmp4_clients, nullptr);
    EXPECT_EQ(s->flv_clients(0), 0u);
    EXPECT_EQ(s->fmp4_clients(0), 0u);
    stream.request_flv(0, 140);
    stream.request_fmp4(1, 141);
    EXPECT_EQ(s->flv_clients(0), 1u);
    EXPECT_EQ(s->fmp4_clients(1), 1u);
    EXPECT_EQ(s->flv_clients(1), 0u);
    EXPECT_EQ(s->fmp4_clients(0), 0u);
    EXPECT_EQ(s->flv_clients(9), 0u);
    stream.remove_client(140);
    stream.remove_client(141);
    EXPECT_EQ(s->flv_clients(0), 0u);
    EXPECT_EQ(s->fmp4_clients(1), 0u);
  }

  stream.request_flv(0, 142);
  stream.request_fmp4(0, 143);
  install_http_stream(nullptr);
  muxer_params p;
  p.enable = 1;
  p.video_codec = codec_id_h264;
  for (int type : {int(output_flv), int(output_fmp4)}) {
    SCOPED_TRACE(type);
    p.type = type;
    EXPECT_FALSE(output_has_takers(p));
  }
  install_http_sinks(http_sinks{});
}
