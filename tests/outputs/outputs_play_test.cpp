// Real players read what the libavformat outputs of stream 0 produce from H.264 pictures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <list>
#include <thread>

#include "core/file_util.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_routing.h"
#include "outputs/server_sinks.h"
#include "platform/paths.h"
#include "tests/outputs/outputs_fixture.h"
#include "tests/outputs/test_frames.h"
#include "tests/support/process.h"

namespace {

using bytes = std::vector<uint8_t>;

std::list<std::string> lines_of(const std::string& text) {
  std::list<std::string> lines;
  split_lines(text.data(), text.size(), lines);
  return lines;
}

// What the hooks received; one test at a time.
struct received {
  std::string sdp;
  std::vector<bytes> rtp;
  bytes stream;  // FLV, fMP4 or TS bytes in delivery order
  std::vector<int> kinds;
};
received* got = nullptr;

class outputs_play : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    got = &got_;
    stream_config& s = small_h264_stream0();
    box_cfg().hls_buffer_number = 10;
    group_cfg().ai_samplerate = 0;  // no audio input: video-only outputs
    s.venc_ts_service_name = "encoderd";
    s.venc_ts_service_provider = "test";
  }
  void TearDown() override {
    install_server_sinks(server_sinks{});
    got = nullptr;
    outputs_fixture::TearDown();
  }

  // Two seconds of pictures, a key picture every half second, through one cycle.
  // The stream's codec is set before; MJPEG goes through its own door as the routers send it.
  void run_cycle(int codec = codec_id_h264, int count = frame_count) {
    group_cfg().streams[0].venc_codec = uint32_t(codec);
    reset_flv_splitters();
    reset_fmp4_splitters();
    reset_hls_segment_buffers();
    muxer_start();
    auto frames = codec == codec_id_h265   ? make_h265_frames(320, 240, 30, 15, count, 900000)
                  : codec == codec_id_mjpeg ? make_mjpeg_frames(320, 240, 30, count, 900000)
                                               : make_h264_frames(320, 240, 30, 15, count, 900000);
    for (const auto& f : frames) {
      if (codec == codec_id_mjpeg)
        muxer_write_mjpeg(0, codec, f.data.data(), f.data.size(), f.kind, f.pts);
      else
        muxer_write_video(0, codec, f.data.data(), f.data.size(), f.kind, f.pts);
    }
    muxer_stop();
  }

  std::string save(const std::string& name, const bytes& data) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
    return path;
  }

  // codec_name, width, height and the number of decoded frames of the first
  // video stream (or the entries asked for of the selected stream).
  std::string probe(const std::string& path, const std::string& select = "v:0",
                    const std::string& entries = "stream=codec_name,width,height,nb_read_frames") {
    std::string out;
    int status = run_and_capture({"ffprobe", "-v", "error", "-select_streams", select, "-count_frames",
                                  "-show_entries", entries, "-of", "default=nw=1", path},
                                 out, 30);
    EXPECT_EQ(status, 0) << out;
    // Streams of a programme are listed twice (in the programme and alone): keep the first.
    size_t end = out.find('\n', out.find("nb_read_frames="));
    return end == std::string::npos ? out : out.substr(0, end + 1);
  }

  // Two seconds of pictures and AAC frames, in pts order, through one cycle
  // (the first audio frame after the first parameter-set block, which opens the outputs).
  // Returns the audio bytes handed in, ADTS headers included.
  size_t run_cycle_with_audio() {
    muxer_start();
    auto video = make_h264_frames(320, 240, 30, 15, frame_count, 900000);
    auto audio = make_aac_frames(94, 900000);
    size_t audio_bytes = 0;
    for (const auto& f : audio) audio_bytes += f.data.size();
    audio_frames_ = audio.size();
    size_t a = 0;
    for (const auto& f : video) {
      for (; a < audio.size() && audio[a].pts < f.pts; ++a) muxer_write_aac(0, audio[a].data.data(), audio[a].data.size(), audio[a].pts);
      muxer_write_video(0, codec_id_h264, f.data.data(), f.data.size(), f.kind, f.pts);
    }
    for (; a < audio.size(); ++a) muxer_write_aac(0, audio[a].data.data(), audio[a].data.size(), audio[a].pts);
    muxer_stop();
    return audio_bytes;
  }

  // The sum of the selected stream's packet sizes as ffprobe demuxes them.
  size_t packet_bytes(const std::string& path, const std::string& select) {
    std::string out;
    run_and_capture({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries", "packet=size", "-of",
                     "csv=p=0", path},
                    out, 30);
    size_t sum = 0;
    for (const auto& line : lines_of(out)) sum += size_t(std::atol(line.c_str()));
    return sum;
  }

  static constexpr int frame_count = 60;
  size_t audio_frames_ = 0;
  received got_;
};

const std::string played = "codec_name=h264\nwidth=320\nheight=240\nnb_read_frames=60\n";

TEST_F(outputs_play, flv_tags_from_the_callbacks_play_in_ffprobe) {
  group_cfg().streams[0].http_flv_enable = 1;
  http_sinks web;
  web.push_flv = [](int stream, const uint8_t* data, size_t length, int kind, follow_on) {
    if (stream != 0) return;
    got->stream.insert(got->stream.end(), data, data + length);
    got->kinds.push_back(kind);
  };
  install_http_sinks(web);
  run_cycle();
  ASSERT_FALSE(got_.kinds.empty());
  EXPECT_EQ(got_.kinds.front(), 3);  // header with the first tags
  EXPECT_EQ(std::count(got_.kinds.begin(), got_.kinds.end(), 3), 1);
  EXPECT_EQ(probe(save("a.flv", got_.stream)), played);
}

TEST_F(outputs_play, fragmented_mp4_from_the_callbacks_plays_in_ffprobe) {
  stream_config& s = group_cfg().streams[0];
  s.http_fmp4_enable = 1;
  s.http_fmp4_uri = "/live/b.mp4";
  http_sinks web;
  web.push_fmp4 = [](int stream, const uint8_t* data, size_t length, int kind, follow_on) {
    if (stream != 0) return;
    got->stream.insert(got->stream.end(), data, data + length);
    got->kinds.push_back(kind);
  };
  install_http_sinks(web);
  run_cycle();
  ASSERT_GE(got_.kinds.size(), 2u);
  EXPECT_EQ(got_.kinds.front(), 3);  // initialisation segment, then fragments
  EXPECT_EQ(probe(save("b.mp4", got_.stream)), played);
}

TEST_F(outputs_play, hls_fmp4_playlist_and_segments_under_the_root_play_in_ffprobe) {
  stream_config& s = group_cfg().streams[0];
  s.http_hls_fmp4_enable = 1;
  s.http_hls_fmp4_uri = "/live/a.m3u8";
  run_cycle();
  EXPECT_TRUE(file_exists(real("/tmp/fmp4/live/a_init.mp4")));
  EXPECT_TRUE(file_exists(real("/tmp/fmp4/live/a-0.m4s")));
  EXPECT_EQ(probe(real("/tmp/fmp4/live/a.m3u8")), played);
}

// The TS output writes ts_once packets at a time, at most 43 (8084 bytes).
TEST_F(outputs_play, ts_chunks_of_the_own_muxer_play_in_ffprobe) {
  group_cfg().streams[0].http_ts_enable = 1;
  static std::vector<size_t> chunk_sizes;
  http_sinks web;
  web.push_ts = [](int stream, const uint8_t* data, size_t length) {
    if (stream != 0) return;
    got->stream.insert(got->stream.end(), data, data + length);
    chunk_sizes.push_back(length);
  };
  install_http_sinks(web);
  struct row {
    uint32_t ts_once;
    size_t chunk;
  };
  for (const row r : {row{7, 1316}, row{60, 8084}}) {
    SCOPED_TRACE(r.ts_once);
    box_cfg().ts_once = r.ts_once;
    got_ = received{};
    chunk_sizes.clear();
    run_cycle();
    ASSERT_GT(chunk_sizes.size(), 2u);
    for (size_t i = 0; i + 1 < chunk_sizes.size(); ++i) EXPECT_EQ(chunk_sizes[i], r.chunk) << "chunk " << i;
    EXPECT_EQ(got_.stream.size() % 188, 0u);
    EXPECT_EQ(probe(save("a.ts", got_.stream)), played);
  }
}

// Each HLS segment is cut on a parameter-set block once the segment time has
// passed, so each one begins with a key picture and plays on its own.
TEST_F(outputs_play, hls_ts_segments_each_play_on_their_own) {
  group_cfg().streams[0].http_hls_enable = 1;
  static std::vector<varn::shared_buffer> segments;
  segments.clear();
  http_sinks web;
  web.push_hls_segment = [](int stream, const varn::shared_buffer& s) {
    if (stream == 0) segments.push_back(s);
  };
  install_http_sinks(web);
  run_cycle(codec_id_h264, 120);
  // Four seconds, key pictures every half second, one-second segments: cuts
  // at 1, 2 and 3 s, and the last second ends with the cycle.
  ASSERT_EQ(segments.size(), 4u);
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].duration, 90000);
    EXPECT_EQ(segments[i].pts, segments[0].pts + i);  // sequence numbers
    std::string path = save("seg.ts", bytes(segments[i].data(), segments[i].data() + segments[i].size()));
    EXPECT_EQ(probe(path), "codec_name=h264\nwidth=320\nheight=240\nnb_read_frames=30\n");
  }
}

// AAC leaves its ADTS header behind in FLV and keeps it in MPEG-TS; either way
// ffprobe decodes every frame without an error.
TEST_F(outputs_play, aac_frames_reach_flv_raw_and_ts_with_their_adts_header) {
  group_cfg().ai_samplerate = 48000;
  stream_config& s = group_cfg().streams[0];
  s.http_flv_enable = 1;
  s.http_ts_enable = 1;
  static bytes flv;
  static bytes ts;
  flv.clear();
  ts.clear();
  http_sinks web;
  web.push_flv = [](int, const uint8_t* data, size_t length, int, follow_on) {
    flv.insert(flv.end(), data, data + length);
  };
  web.push_ts = [](int, const uint8_t* data, size_t length) { ts.insert(ts.end(), data, data + length); };
  install_http_sinks(web);
  reset_flv_splitters();
  size_t adts_bytes = run_cycle_with_audio();
  const size_t frames = audio_frames_;
  const std::string audio = "codec_name=aac\nsample_rate=48000\nchannels=2\n";
  const std::string entries = "stream=codec_name,sample_rate,channels,nb_read_frames";
  struct row {
    std::string name;
    bytes* data;
    size_t audio_bytes;
  };
  for (const auto& r : {row{"a.flv", &flv, adts_bytes - 7 * frames}, row{"a.ts", &ts, adts_bytes}}) {
    SCOPED_TRACE(r.name);
    std::string path = save(r.name, *r.data);
    EXPECT_EQ(packet_bytes(path, "a:0"), r.audio_bytes);
    std::string out = probe(path, "a:0", entries);
    EXPECT_EQ(out.rfind(audio, 0), 0u) << out;
    EXPECT_NE(out.find("nb_read_frames=9"), std::string::npos) << out;  // 90-odd frames, all decoded
    EXPECT_EQ(probe(path), played);
  }
}


int free_udp_port_pair() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    int port = ntohs(a.sin_port);
    if (port % 2 == 0 && port < 65000 && !udp_port_bound(port) && !udp_port_bound(port + 1)) return port;
  }
  return 0;
}

// Plays the packets to a loopback port that ffmpeg reads with the description
// (pointed at that port); returns ffmpeg's output (framecrc lines and log).
std::string play_rtp(const std::string& stored_sdp, const std::vector<bytes>& packets, int frames) {
  int port = free_udp_port_pair();
  EXPECT_NE(port, 0);
  std::string sdp;
  for (const auto& line : lines_of(stored_sdp)) {
    if (line.rfind("c=", 0) == 0) continue;
    if (line.rfind("t=", 0) == 0)
      sdp += line + "\nc=IN IP4 127.0.0.1\n";
    else if (line.rfind("m=video", 0) == 0)
      sdp += "m=video " + std::to_string(port) + line.substr(line.find(" RTP/")) + "\n";
    else
      sdp += line + "\n";
  }
  std::string dir = platform::box_root();
  std::string sdp_path = dir + "/video.sdp";
  std::ofstream(sdp_path) << sdp;
  child_process player;
  if (!player.start({"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-protocol_whitelist", "file,udp,rtp", "-i",
                     sdp_path, "-frames:v", std::to_string(frames), "-f", "framecrc", "-"},
                    {}, dir + "/player.txt"))
    return "ffmpeg did not start";
  for (int i = 0; i < 200 && !udp_port_bound(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(udp_port_bound(port)) << player.output();

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (const auto& packet : packets) {
    // RTCP sender reports go to the port above the media port.
    bool rtcp = packet.size() > 1 && packet[1] >= 200 && packet[1] <= 204;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(rtcp ? port + 1 : port));
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::close(fd);
  for (int i = 0; i < 400 && player.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  bool ended = !player.running();
  EXPECT_TRUE(ended) << "ffmpeg did not finish";
  return player.output();
}

// Pictures as RTP carries them: runs of one timestamp. Each run must end with
// the marker and carry it nowhere else; a unit sent with its own timestamp
// would be a picture of its own to a receiver.
struct rtp_pictures {
  int runs = 0;
  int marker_out_of_place = 0;
};
rtp_pictures rtp_picture_runs(std::vector<bytes> packets) {
  // Sender reports share the hook; their second byte is their type (200-204).
  packets.erase(std::remove_if(packets.begin(), packets.end(), [](const bytes& p) { return p[1] >= 200 && p[1] <= 204; }),
                packets.end());
  rtp_pictures out;
  for (size_t i = 0; i < packets.size(); ++i) {
    const bytes& p = packets[i];
    uint32_t ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    bool last = i + 1 == packets.size();
    if (!last) {
      const bytes& n = packets[i + 1];
      last = (uint32_t(n[4]) << 24 | uint32_t(n[5]) << 16 | uint32_t(n[6]) << 8 | n[7]) != ts;
    }
    if (last) ++out.runs;
    if (((p[1] & 0x80) != 0) != last) ++out.marker_out_of_place;
  }
  return out;
}

// One row per codec: the RTP video output's packets, played to a loopback
// port, decode in ffmpeg from the session description the output stored, and
// carry one timestamp per picture.
TEST_F(outputs_play, rtp_video_packets_play_in_ffmpeg_from_the_stored_sdp) {
  struct row {
    int codec;
    const char* rtpmap;  // MJPEG has the static payload type 26
    const char* decoded_as;
    int pictures;  // an MJPEG output opens on its first picture, which it does not send
  };
  const row rows[] = {
      {codec_id_h264, "H264/90000", "Video: h264", frame_count},
      {codec_id_h265, "H265/90000", "Video: hevc", frame_count},
      {codec_id_mjpeg, "RTP/AVP 26", "Video: mjpeg", frame_count - 1},
  };
  group_cfg().streams[0].rtsp_enable = 1;
  server_sinks hooks;
  hooks.store_sdp = [](int stream, bool is_video, bool, const char* text, int length, follow_on) {
    if (stream == 0 && is_video) got->sdp.assign(text, size_t(length));
  };
  hooks.rtsp_push_rtp = [](int stream, int is_video, const uint8_t* packet, int length, int64_t) {
    if (stream == 0 && is_video) got->rtp.emplace_back(packet, packet + length);
  };
  install_server_sinks(hooks);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rtpmap);
    got_ = received{};
    run_cycle(r.codec);
    ASSERT_NE(got_.sdp.find("m=video"), std::string::npos) << got_.sdp;
    ASSERT_NE(got_.sdp.find(r.rtpmap), std::string::npos) << got_.sdp;
    ASSERT_GT(got_.rtp.size(), size_t(frame_count));
    rtp_pictures pictures = rtp_picture_runs(got_.rtp);
    EXPECT_EQ(pictures.runs, r.pictures);
    EXPECT_EQ(pictures.marker_out_of_place, 0);
    std::string out = play_rtp(got_.sdp, got_.rtp, 45);
    EXPECT_NE(out.find(r.decoded_as), std::string::npos) << out;
    EXPECT_NE(out.find("320x240"), std::string::npos) << out;
    int decoded = 0;
    for (const auto& line : lines_of(out))
      if (line.rfind("0,", 0) == 0) ++decoded;
    EXPECT_EQ(decoded, 45) << out;
  }
}

TEST_F(outputs_play, h265_in_hls_fmp4_plays_in_ffprobe) {
  stream_config& s = group_cfg().streams[0];
  s.http_hls_fmp4_enable = 1;
  s.http_hls_fmp4_uri = "/live/h.m3u8";
  run_cycle(codec_id_h265);
  EXPECT_EQ(probe(real("/tmp/fmp4/live/h.m3u8")), "codec_name=hevc\nwidth=320\nheight=240\nnb_read_frames=60\n");
  std::string tag;
  run_and_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_tag_string", "-of", "csv=p=0",
                   real("/tmp/fmp4/live/h_init.mp4")},
                  tag, 30);
  EXPECT_EQ(tag, "hvc1\n");
}

}  // namespace
