// Encoding cycles on the emulated encoder with a captured tone: RTSP and
// HTTP-TS carry the configured audio codec, players decode it without errors,
// the tone keeps its pitch and the audio stays in step with the pictures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/frame_router.h"
#include "core/config/config.h"
#include "core/config/config_io.h"
#include "core/config/config_lock.h"
#include "core/file_util.h"
#include "program/main_loop.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/iav.h"
#include "platform/paths.h"
#include "servers/net/tcp_service.h"
#include "servers/servers.h"
#include "tests/audio_encoders/tone.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

namespace {

struct run_result {
  int rc = -1;
  std::string out;
};

// Runs the commands side by side; their results in order.
std::vector<run_result> run_all(const std::vector<std::vector<std::string>>& commands, int timeout_s) {
  std::vector<run_result> results(commands.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < commands.size(); ++i)
    threads.emplace_back([&, i] { results[i].rc = run_and_capture(commands[i], results[i].out, timeout_s); });
  for (auto& t : threads) t.join();
  return results;
}

// key=value lines of ffprobe's default writer.
std::string value_of(const std::string& out, const std::string& key) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

std::vector<float> read_s16(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<float> samples;
  int16_t s;
  while (f.read(reinterpret_cast<char*>(&s), 2)) samples.push_back(s / 32768.0f);
  return samples;
}

// The emulated input's left tone.
constexpr double tone_hz = 500;

class audio_outputs : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::driver::instance().reset();
    platform::video_platform_start();
    platform::make_parent_dirs(root_ + "/box/box.ini");
    std::ofstream(root_ + "/box/box.ini")
        << "https_enable:0\ng0_audio_left_right:2\n"
           "g0_ai_samplerate:48000\ng0_aenc_samplerate:48000\ng0_aenc_bitrate:128000\ng0_aenc_codec:0\n"
           "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\ng0_s0_venc_prefer_width:320\n"
           "g0_s0_venc_prefer_height:240\ng0_s0_venc_prefer_framerate:30\ng0_s0_venc_gop:30\n"
           "g0_s0_venc_bitrate:500\ng0_s0_rtsp_enable:1\ng0_s0_http_ts_enable:1\n";
    testing::internal::CaptureStdout();
    config_load();
    testing::internal::GetCapturedStdout();
    g711_init();
    // The servers live as long as the process; each test program runs one test.
    static bool servers_started = false;
    if (!servers_started) {
      rtsp_port = free_tcp_port();
      http_port = free_tcp_port();
      set_listen_address("127.0.0.1");
      box_config& box = box_cfg();
      box.p_rtsp_port = box.rtsp_port = uint32_t(rtsp_port);
      box.p_http_port = box.http_port = uint32_t(http_port);
      start_web();
      start_rtsp();
      servers_started = true;
    } else {
      box_cfg().p_rtsp_port = box_cfg().rtsp_port = uint32_t(rtsp_port);
      box_cfg().p_http_port = box_cfg().http_port = uint32_t(http_port);
    }
    // The main loop's cycles on this thread's behalf. Each cycle starts the
    // real audio capture on the emulated input, whose tone is 500 Hz on the
    // left; the left/right option puts the left tone on both channels.
    cycles_ = std::thread([this] {
      while (!done_) {
        run_encoding_cycle();
        cycle_count_++;
      }
    });
  }

  void TearDown() override {
    done_ = true;
    restart_streams();
    if (cycles_.joinable()) cycles_.join();
    emu::driver::instance().reset();
    host_fixture::TearDown();
  }

  // Applies a change of the group's audio settings with a new cycle and waits
  // until that cycle's encoders are open.
  template <typename F>
  void new_cycle(F change) {
    std::string before = describe();
    {
      config_lock lock(config_mutex());
      change(group_cfg());
    }
    int cycles = cycle_count_;
    restart_streams();
    for (int i = 0; i < 500 && cycle_count_ <= cycles; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 500 && !audio_encoders_open(0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The RTP outputs open on the next key picture; until then the server
    // still describes the last cycle's media.
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      std::string sdp = describe();
      bool audio = sdp.find("m=audio") != std::string::npos;
      if (audio && (sdp != before || std::chrono::steady_clock::now() - start > std::chrono::seconds(3))) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(45)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The session description the RTSP server gives for stream 0 (the whole
  // reply, head included), over a plain TCP connection.
  std::string describe() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(rtsp_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string request = "DESCRIBE " + rtsp_url() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          reply.append(buf, size_t(n));
          size_t head_end = reply.find("\r\n\r\n");
          if (head_end == std::string::npos) continue;
          size_t at = reply.find("Content-Length:");
          size_t length = at == std::string::npos ? 0 : size_t(std::atol(reply.c_str() + at + 15));
          if (reply.size() >= head_end + 4 + length) break;
        }
      }
    }
    ::close(fd);
    return reply;
  }

  // The description once it names `text`, or the last one after 15 s. A new
  // cycle's description can change (its session version, its parameter
  // sets) before its audio output has opened, so a change alone does not
  // show that the new audio is described.
  std::string description_naming(const std::string& text) {
    std::string sdp;
    for (int i = 0; i < 75; ++i) {
      sdp = describe();
      if (sdp.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return sdp;
  }

  // ffmpeg's error lines about the audio: a player reading HTTP-TS decodes
  // pictures while it probes the streams, and one joining between key
  // pictures reports those before the first, which is no concern here.
  static std::string without_join_errors(const std::string& errors) {
    std::istringstream lines(errors);
    std::string line, kept;
    bool first_error = true;
    int tails = 0;
    while (std::getline(lines, line)) {
      if (line.find("Header missing") != std::string::npos && ++tails <= 2) continue;
      if (first_error && line.rfind("Error while decoding stream", 0) == 0) {
        first_error = false;
        continue;
      }
      kept += line + "\n";
    }
    return kept;
  }

  static std::string audio_errors(const std::string& out) {
    std::istringstream lines(out);
    std::string line, errors;
    while (std::getline(lines, line)) {
      if (line.rfind("[h264 @", 0) == 0 || line.find("Last message repeated") != std::string::npos) continue;
      errors += line + "\n";
    }
    return errors;
  }

  std::string rtsp_url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/0"; }
  std::string ts_url() const { return "http://127.0.0.1:" + std::to_string(http_port) + "/0.ts"; }

  // The first audio stream's codec, rate and channels; retried while the
  // outputs open on their first pictures.
  std::string probe_audio(const std::vector<std::string>& input) {
    std::string out;
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::vector<std::string> argv = {"ffprobe", "-v", "error"};
      argv.insert(argv.end(), input.begin(), input.end());
      for (const char* a : {"-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                            "default=nw=1"})
        argv.push_back(a);
      out.clear();
      run_and_capture(argv, out, 30);
      if (!value_of(out, "codec_name").empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return out;
  }

  static int rtsp_port;
  static int http_port;
  std::thread cycles_;
  std::atomic<bool> done_{false};
  std::atomic<int> cycle_count_{0};
};

int audio_outputs::rtsp_port = 0;
int audio_outputs::http_port = 0;

TEST_F(audio_outputs, rtsp_and_http_ts_carry_each_codec_and_players_decode_the_tone) {
  struct row {
    int codec;
    int rate;
    const char* codec_name;
    // RTP carries no AC-3: RTSP gives G.711 (mono, at the audio rate) instead.
    const char* rtsp_codec;
    int rtsp_channels;
  } rows[] = {
      {0, 48000, "aac", "aac", 2},    {4, 44100, "mp3", "mp3", 2},       {6, 48000, "mp2", "mp2", 2},
      {7, 48000, "ac3", "pcm_alaw", 1}, {10, 48000, "opus", "opus", 2},
      // MP3 at an MPEG-2 rate.
      {4, 22050, "mp3", "mp3", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.codec_name);
    new_cycle([&](group_config& g) {
      g.aenc_codec = uint32_t(r.codec);
      g.aenc_samplerate = uint32_t(r.rate);
      g.rtsp_g711 = 0;
    });
    ASSERT_TRUE(audio_encoders_open(0));
    std::string wav = root_ + "/" + r.codec_name + "_" + std::to_string(r.rate) + ".s16";
    // Audio only: a player joining HTTP-TS between key pictures reports the
    // pictures before the first one, which is no concern of the audio.
    auto results = run_all(
        {
            {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "a:0", "-show_entries",
             "stream=codec_name,sample_rate,channels", "-of", "default=nw=1", rtsp_url()},
            {"ffmpeg", "-nostdin", "-v", "error", "-i", ts_url(), "-map", "0:a:0", "-t", "10", "-f", "null", "-"},
            {"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", rtsp_url(), "-map", "0:a:0", "-t",
             "10", "-f", "null", "-"},
            {"ffmpeg", "-nostdin", "-v", "error", "-i", ts_url(), "-map", "0:a:0", "-t", "4", "-ac", "1", "-ar",
             "48000", "-f", "s16le", "-acodec", "pcm_s16le", wav},
        },
        40);
    std::string rtsp = results[0].out;
    if (value_of(rtsp, "codec_name").empty()) rtsp = probe_audio({"-rtsp_transport", "tcp", rtsp_url()});
    std::string ts = probe_audio({ts_url()});
    EXPECT_EQ(value_of(ts, "codec_name"), r.codec_name) << ts;
    EXPECT_EQ(value_of(ts, "sample_rate"), std::to_string(r.rate)) << ts;
    EXPECT_EQ(value_of(ts, "channels"), "2") << ts;
    EXPECT_EQ(value_of(rtsp, "codec_name"), r.rtsp_codec) << rtsp;
    EXPECT_EQ(value_of(rtsp, "sample_rate"), std::to_string(r.rate)) << rtsp;
    EXPECT_EQ(value_of(rtsp, "channels"), std::to_string(r.rtsp_channels)) << rtsp;
    EXPECT_EQ(results[1].rc, 0) << "HTTP-TS: " << results[1].out;
    EXPECT_EQ(results[2].rc, 0) << "RTSP: " << results[2].out;
    for (int i : {1, 2}) {
      std::string errors = audio_errors(results[i].out);
      // MP3 frames borrow bits from the frames before them: a player that
      // joins mid-stream cannot decode the first frame it gets.
      // RTP may also hand it the tail of a frame first ("Header missing").
      if (r.codec == 4) errors = without_join_errors(errors);
      EXPECT_EQ(errors, "") << (i == 1 ? "HTTP-TS" : "RTSP") << " decodes 10 s without errors";
    }
    EXPECT_EQ(results[3].rc, 0) << results[3].out;
    auto samples = read_s16(wav);
    EXPECT_NEAR(double(samples.size()) / 48000, 4.0, 0.1);
    EXPECT_GT(median_tone_share(samples, 48000, 24000, tone_hz), 0.8) << "the tone plays at its pitch";
  }
}

// FLV carries AAC from the second encoder while the configured codec is MP2,
// Opus or MP3 at a rate FLV cannot name; with speech preprocessing on, a
// player of the FLV hears the tone.
TEST_F(audio_outputs, flv_beside_mp2_opus_and_low_rate_mp3_plays_the_tone) {
  struct row {
    const char* name;
    int codec;
    int rate;
    int digital_vol, denoise, agc;
  } rows[] = {
      {"mp2 with digital volume", 6, 48000, 6, 0, 0},
      {"opus with noise suppression and gain control", 10, 48000, 0, 1, 1},
      {"mp3 at 24 kHz", 4, 24000, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    new_cycle([&](group_config& g) {
      g.aenc_codec = uint32_t(r.codec);
      g.aenc_samplerate = uint32_t(r.rate);
      g.rtsp_g711 = 0;
      g.digital_vol = r.digital_vol;
      g.denoise_enable = r.denoise;
      g.denoise_db = 15;
      g.agc_enable = r.agc;
      g.agc_level = 50;
      g.streams[0].http_flv_enable = 1;
      box_cfg().flv_needed = 1;
    });
    ASSERT_TRUE(audio_encoders_open(0));
    std::string flv_url = "http://127.0.0.1:" + std::to_string(http_port) + "/0.flv";
    EXPECT_EQ(value_of(probe_audio({flv_url}), "codec_name"), "aac");
    std::string wav = root_ + "/flv_" + std::to_string(r.codec) + ".s16";
    std::string out;
    EXPECT_EQ(run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", flv_url, "-map", "0:a:0", "-t", "4", "-ac",
                               "1", "-ar", "48000", "-f", "s16le", "-acodec", "pcm_s16le", wav},
                              out, 40),
              0)
        << out;
    auto samples = read_s16(wav);
    EXPECT_NEAR(double(samples.size()) / 48000, 4.0, 0.1);
    EXPECT_GT(median_tone_share(samples, 48000, 24000, tone_hz), 0.8) << "the tone plays undistorted";
  }
}

TEST_F(audio_outputs, g711_over_rtsp_plays_in_ffmpeg_and_gstreamer) {
  struct row {
    int mu;
    int g711_8k;
    const char* sdp_name;  // its rtpmap in the description
    int rate;
  } rows[] = {{0, 0, "PCMA/48000", 48000}, {0, 1, "a=rtpmap:8 PCMA/8000", 8000}, {1, 1, "a=rtpmap:0 PCMU/8000", 8000}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sdp_name);
    new_cycle([&](group_config& g) {
      g.aenc_codec = 0;
      g.rtsp_g711 = 1;
      g.rtsp_g711_mu = uint32_t(r.mu);
      g.rtsp_g711_8k = uint32_t(r.g711_8k);
    });
    std::string wav = root_ + "/g711.s16";
    std::string sdp = description_naming(r.sdp_name);
    ASSERT_NE(sdp.find(r.sdp_name), std::string::npos) << sdp;
    std::remove(wav.c_str());
    std::remove((root_ + "/gst.s16").c_str());
    // playbin over TCP (rtspt) links each stream by its own caps.
    // gst-launch's two delayed links from a bare rtspsrc (one for audio caps,
    // one for video) depended on the order the pads came up: now and then the
    // picture's pad stayed unlinked and no audio reached the file. It plays
    // the audio alone (flags=audio), so the sound does not wait for a picture
    // sink to preroll. The session still carries the picture, so the player
    // is interrupted after a while and ends with what it wrote (-e: the
    // interrupt is an end of stream, which flushes the file). playbin still
    // makes a picture sink, and the automatic one may pick a display sink
    // that crashes without a display: it is given one that shows nothing.
    const std::vector<std::string> gst_player = {
        "sh", "-c",
        "timeout -s INT 12 gst-launch-1.0 -e -q playbin flags=audio uri=rtspt://127.0.0.1:" +
            std::to_string(rtsp_port) +
            "/0 video-sink=fakesink audio-sink=\"identity eos-after=150 ! audioconvert ! "
            "audio/x-raw,format=S16LE,channels=1 ! filesink location=" +
            root_ + "/gst.s16\""};
    auto results = run_all({{"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", rtsp_url(), "-map",
                             "0:a:0", "-t", "4", "-ac", "1", "-ar", "8000", "-f", "s16le", "-acodec", "pcm_s16le", wav},
                            gst_player},
                           40);
    // rtspsrc in GStreamer 1.22 can lose a stream when the first packets of
    // both streams leave its jitter buffers at the same instant (as they do
    // when picture and sound start together): one thread marks the audio
    // stream added and the other announces "no more pads" before the audio
    // pad is added, so uridecodebin never links it. With the picture
    // unplayed too, the player stops at once with "reason not-linked". That
    // is the player's own race, whatever the server sends; the player is
    // started again, at most twice, only on that failure.
    for (int again = 0; again < 2 && results[1].out.find("reason not-linked") != std::string::npos; ++again) {
      results[1] = run_result{};
      results[1].rc = run_and_capture(gst_player, results[1].out, 40);
    }
    EXPECT_EQ(results[0].rc, 0) << results[0].out;
    auto samples = read_s16(wav);
    EXPECT_NEAR(double(samples.size()) / 8000, 4.0, 0.1);
    EXPECT_GT(median_tone_share(samples, 8000, 4000, tone_hz), 0.8) << "ffmpeg hears the tone";
    EXPECT_NE(results[1].rc, -1) << "GStreamer did not end\n" << results[1].out;
    auto gst = read_s16(root_ + "/gst.s16");
    EXPECT_GT(double(gst.size()) / r.rate, 2.5) << "150 chunks of 20 ms\n" << results[1].out;
    EXPECT_GT(median_tone_share(gst, r.rate, size_t(r.rate / 2), tone_hz), 0.8) << "GStreamer hears the tone";
  }
}

// A minute of HTTP-TS as a player records it: each audio packet's timestamp
// against the picture written just before it. The typical gap over the first
// and over the last five seconds stays under 100 ms and does not grow, so
// neither side drifts; single packets may sit further off by the interleaving.
TEST_F(audio_outputs, audio_and_pictures_stay_in_step_for_a_minute) {
  new_cycle([](group_config& g) {
    g.aenc_codec = 0;
    g.aenc_samplerate = 48000;
    g.rtsp_g711 = 0;
  });
  ASSERT_TRUE(audio_encoders_open(0));
  std::string file = root_ + "/minute.ts";
  std::string out;
  ASSERT_EQ(run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", ts_url(), "-map", "0", "-c", "copy", "-t", "60",
                             "-f", "mpegts", file},
                            out, 120),
            0)
      << out;
  out.clear();
  ASSERT_EQ(run_and_capture({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time", "-of", "csv=p=0",
                             file},
                            out, 60),
            0);
  std::istringstream lines(out);
  std::string line;
  double last_video = -1;
  std::vector<std::pair<double, double>> gaps;  // audio time, audio - picture
  while (std::getline(lines, line)) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    std::string type = line.substr(0, comma);
    double t = std::atof(line.c_str() + comma + 1);
    if (type == "video") last_video = t;
    else if (type == "audio" && last_video >= 0) gaps.emplace_back(t, t - last_video);
  }
  ASSERT_GT(gaps.size(), size_t(58 * 48000 / 1024)) << "a minute of audio";
  EXPECT_GT(gaps.back().first - gaps.front().first, 58.0);
  auto median_gap = [&](double from, double to) {
    std::vector<double> v;
    for (const auto& g : gaps)
      if (g.first >= from && g.first < to) v.push_back(g.second);
    std::sort(v.begin(), v.end());
    return v.empty() ? 1e9 : v[v.size() / 2];
  };
  double begin = gaps.front().first, end = gaps.back().first;
  double first = median_gap(begin, begin + 5), last = median_gap(end - 5, end + 1);
  EXPECT_LT(std::fabs(first), 0.1) << "first five seconds";
  EXPECT_LT(std::fabs(last), 0.1) << "last five seconds";
  EXPECT_LT(std::fabs(last - first), 0.05) << "the gap does not grow: " << first << " s, then " << last << " s";
}

}  // namespace
