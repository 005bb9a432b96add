// encoderd in host mode serving stream 0 over every HTTP output, checked with
// ffprobe, ffmpeg, curl and a private-format reader.
#include "core/file_util.h"
#include "servers/web/private_format.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class http_outputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = make_temp_dir("http-outputs");
    port_ = free_tcp_port();
    ::mkdir((root_ + "/box").c_str(), 0755);
    std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << port_ << "\n"
                                          << "http_port:" << free_tcp_port() << "\n"
                                          << "rtsp_port:" << free_tcp_port() << "\n"
                                          << "hls_splitter_time:2\n"
                                          << "g0_s0_venc_codec:96\n"
                                             "g0_s0_venc_width_height_same_as_input:0\n"
                                             "g0_s0_venc_prefer_width:640\n"
                                             "g0_s0_venc_prefer_height:360\n"
                                             "g0_s0_venc_gop:25\n"
                                             "g0_s0_http_ts_enable:1\n"
                                             "g0_s0_http_hls_enable:1\n"
                                             "g0_s0_http_flv_enable:1\n"
                                             "g0_s0_http_fmp4_enable:1\n"
                                             "g0_s0_http_private_enable:1\n"
                                             "g0_s4_http_jpg_enable:1\n"
                                             "g0_s4_http_mjpg_enable:1\n";
    started_ = std::chrono::steady_clock::now();
    proc_ = new child_process;
    proc_->start({ENCODERD_BINARY, "-t", "0", "-w", "0"}, {"ENCODERD_ROOT=" + root_}, root_ + ".out");
    ready_ = proc_->wait_for_output("bsb_mem = ", 60000);
    // The start-up gate and the first HLS segments need a few seconds of media.
    for (int i = 0; ready_ && i < 60; ++i) {
      std::string code;
      run_and_capture({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url("/0.m3u8")}, code, 10);
      if (code == "200") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  static void TearDownTestSuite() {
    delete proc_;
    remove_box_root(root_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << proc_->output(); }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static std::string probe(const std::string& target, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                             "csv=p=0", target});
    std::string out;
    run_and_capture(argv, out, 30);
    return out;
  }

  static std::string root_;
  static std::chrono::steady_clock::time_point started_;
  static int port_;
  static child_process* proc_;
  static bool ready_;
};
std::string http_outputs::root_;
std::chrono::steady_clock::time_point http_outputs::started_;
int http_outputs::port_ = 0;
child_process* http_outputs::proc_ = nullptr;
bool http_outputs::ready_ = false;

// Decoder complaints that only say a client joined a TS body mid-picture.
bool only_join_noise(const std::string& errors) {
  // "Missing reference picture" comes from the pictures before the first key
  // picture when the decoder already has the parameter sets the probe found.
  static const std::regex noise(
      R"(.*(non-existing PPS|decode_slice_header error|no frame!|Last message repeated|PPS id out of range|missing picture|mmco: unref|Missing reference picture).*)");
  std::istringstream lines(errors);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && !std::regex_match(line, noise)) return false;
  return true;
}

}  // namespace

TEST_F(http_outputs, every_container_probes_as_h264_640x360) {
  for (const char* path : {"/0.ts", "/0.flv", "/0.mp4", "/0.m3u8"}) {
    std::string out = probe(url(path));
    EXPECT_NE(out.find("h264,640,360"), std::string::npos) << path << ": " << out;
  }
}

// The emulated input's audio is a tone of 500 Hz on the left and 1500 Hz on
// the right: every container carries it as AAC, 48 kHz stereo, and what a
// player decodes still has each tone on its own channel.
TEST_F(http_outputs, every_container_carries_the_input_tone) {
  for (const char* path : {"/0.ts", "/0.flv", "/0.mp4", "/0.m3u8"}) {
    SCOPED_TRACE(path);
    std::string out;
    run_and_capture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                     "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", url(path)},
                    out, 30);
    EXPECT_NE(out.find("aac,48000,2"), std::string::npos) << out;
    std::string pcm = root_ + "/tone.raw";
    std::remove(pcm.c_str());
    run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", url(path), "-map", "0:a:0", "-t", "3", "-f",
                     "s16le", "-ac", "2", "-ar", "48000", "-y", pcm},
                    out, 60);
    std::string bytes = read_whole_file(pcm);
    ASSERT_GE(bytes.size(), size_t(48000 * 4 * 2)) << out;
    // Skip the first second (the decoder's start-up), count sign changes of
    // each channel over the next second: two per period of the tone.
    const int16_t* s = reinterpret_cast<const int16_t*>(bytes.data()) + 48000 * 2;
    int crossings[2] = {0, 0};
    for (int i = 1; i < 48000; ++i)
      for (int ch = 0; ch < 2; ++ch)
        if ((s[2 * i + ch] >= 0) != (s[2 * (i - 1) + ch] >= 0)) ++crossings[ch];
    EXPECT_NEAR(crossings[0], 1000, 30);
    EXPECT_NEAR(crossings[1], 3000, 60);
  }
}

TEST_F(http_outputs, ten_seconds_play_without_decode_errors) {
  // All four at once, so the test takes ten seconds, not forty.
  struct run {
    std::string path;
    std::string out;
    int status = -1;
  } runs[] = {{"/0.ts", "", -1}, {"/0.flv", "", -1}, {"/0.mp4", "", -1}, {"/0.m3u8", "", -1}};
  std::vector<std::thread> players;
  for (auto& r : runs)
    players.emplace_back([&r] {
      r.status = run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", url(r.path), "-t", "10", "-f", "null", "-"},
                                 r.out, 60);
    });
  for (auto& t : players) t.join();
  for (const auto& r : runs) {
    EXPECT_EQ(r.status, 0) << r.path << ": " << r.out;
    // FLV and fMP4 clients start at a key frame with the header first, so
    // they see no error at all; a TS client may join mid-picture.
    if (r.path == "/0.ts") {
      EXPECT_TRUE(only_join_noise(r.out)) << r.out;
    } else {
      EXPECT_EQ(r.out, "") << r.path;
    }
  }
}

// A client that joins the FLV body long after the stream began starts at the
// next key picture with the current stream header, and its timestamps run on
// from there: ten seconds of media decode to ten seconds of pictures.
TEST_F(http_outputs, a_late_flv_client_decodes_ten_seconds_of_pictures) {
  std::string out;
  ASSERT_EQ(run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", url("/0.flv"), "-t", "10", "-map", "0:v",
                             "-f", "framecrc", "-"},
                            out, 60),
            0)
      << out;
  // framecrc lines: stream, dts, pts, duration, size, checksum; "#tb 0: n/d"
  // gives their time base.
  std::istringstream lines(out);
  std::string line, time_base;
  std::vector<long long> pts;
  long long duration = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("#tb 0:", 0) == 0) time_base = line.substr(7);
    if (line.empty() || line[0] == '#') continue;
    long long stream = -1, dts = 0, p = 0, d = 0;
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld", &stream, &dts, &p, &d) == 4 && stream == 0) {
      pts.push_back(p);
      if (!duration) duration = d;
    }
  }
  int tb_num = 0, tb_den = 0;
  ASSERT_EQ(std::sscanf(time_base.c_str(), "%d/%d", &tb_num, &tb_den), 2) << out.substr(0, 200);
  ASSERT_GT(duration, 0) << out.substr(0, 200);
  double fps = double(tb_den) / (double(duration) * tb_num);
  EXPECT_GE(double(pts.size()), 0.9 * 10 * fps) << "pictures decoded: " << pts.size() << " at " << fps << " fps";
  for (size_t i = 1; i < pts.size(); ++i) {
    double gap_s = double(pts[i] - pts[i - 1]) * tb_num / tb_den;
    ASSERT_LT(gap_s, 0.5) << "timestamp jump after picture " << i;
    ASSERT_GT(gap_s, 0.0) << "timestamp not rising at picture " << i;
  }
}

TEST_F(http_outputs, jpeg_snapshot_and_mjpeg_stream_decode) {
  std::string jpg = root_ + "/snap.jpg", ignored;
  ASSERT_EQ(run_and_capture({"curl", "-s", "-o", jpg, url("/vi_preview.jpg")}, ignored), 0);
  EXPECT_NE(probe(jpg).find("mjpeg,"), std::string::npos);

  std::string out;
  EXPECT_EQ(run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-f", "mpjpeg", "-i", url("/vi_preview.mjpg"),
                             "-frames:v", "3", "-f", "null", "-"},
                            out, 30),
            0)
      << out;
}

TEST_F(http_outputs, private_format_rebuilds_the_h264_stream) {
  std::string body = root_ + "/private.bin", ignored;
  run_and_capture({"curl", "-s", "--max-time", "3", "-o", body, url("/0.pte")}, ignored, 30);
  std::string bytes = read_whole_file(body);
  ASSERT_GT(bytes.size(), 1000u);

  // Walk the frames: 16-byte header, then the picture as Annex B.
  std::string elementary;
  size_t pos = 0, frames = 0, keys = 0, audio_frames = 0;
  while (pos + private_frame_header_size <= bytes.size()) {
    auto h = private_frame_header::read(reinterpret_cast<const uint8_t*>(bytes.data() + pos));
    ASSERT_EQ(h.version, 1);
    ASSERT_GE(h.size, private_frame_header_size);
    if (pos + h.size > bytes.size()) break;  // cut by --max-time
    if (h.kind == private_kind_g711) ++audio_frames;  // the private format carries G.711 by default
    if (h.kind == private_kind_h264) {
      EXPECT_EQ(h.stream, 0);
      if (h.extra == 1) ++keys;
      if (keys) elementary.append(bytes, pos + private_frame_header_size, h.size - private_frame_header_size);
      ++frames;
    }
    pos += h.size;
  }
  EXPECT_GT(frames, 10u);
  EXPECT_GT(audio_frames, 10u) << "no G.711 frames in the private body";
  ASSERT_GT(keys, 0u);
  std::string h264 = root_ + "/private.h264";
  ASSERT_TRUE(write_whole_file(h264, elementary));
  EXPECT_NE(probe(h264, {"-f", "h264"}).find("h264,640,360"), std::string::npos);
}

// fMP4 viewers who come one by one, each starting at a fragment of its own,
// decode every picture of what they watch without an error (each has its
// own fragment heads in front of the media they all share).
TEST_F(http_outputs, fmp4_viewers_who_come_one_by_one_each_decode_their_span) {
  constexpr int viewers = 3;
  struct run {
    std::string out;
    int status = -1;
  } runs[viewers];
  std::vector<std::thread> players;
  for (int i = 0; i < viewers; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    players.emplace_back([&r = runs[i]] {
      r.status = run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", url("/0.mp4"), "-t", "6", "-map", "0:v",
                                  "-f", "framecrc", "-"},
                                 r.out, 60);
    });
  }
  for (auto& t : players) t.join();
  for (int i = 0; i < viewers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].status, 0) << runs[i].out;
    std::istringstream lines(runs[i].out);
    std::string line, time_base;
    int pictures = 0, other = 0;
    long long duration = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("#tb 0:", 0) == 0) time_base = line.substr(7);
      if (line.empty() || line[0] == '#') continue;
      long long stream = -1, dts = 0, pts = 0, d = 0;
      if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld", &stream, &dts, &pts, &d) == 4 && stream == 0) {
        ++pictures;
        if (!duration) duration = d;
      } else {
        ++other;  // what ffmpeg said at -v error
      }
    }
    EXPECT_EQ(other, 0) << runs[i].out.substr(0, 2000);
    int tb_num = 0, tb_den = 0;
    ASSERT_EQ(std::sscanf(time_base.c_str(), "%d/%d", &tb_num, &tb_den), 2) << runs[i].out.substr(0, 200);
    ASSERT_GT(duration, 0);
    double fps = double(tb_den) / (double(duration) * tb_num);
    EXPECT_GE(double(pictures), 0.9 * 6 * fps) << "pictures decoded: " << pictures << " at " << fps << " fps";
  }
}

// A player that joins the fMP4 body long after the stream began: VLC with
// its own MP4 demuxer (run headless, as a user other than root) decodes
// pictures of it, and so does GStreamer's qtdemux.
TEST_F(http_outputs, a_late_fmp4_client_plays_in_vlc_and_gstreamer) {
  std::string found;
  ASSERT_EQ(run_and_capture({"sh", "-c", "command -v cvlc"}, found, 10), 0) << "cvlc is not installed";
  // Late enough that the stream's own clock is far from where a new file starts.
  std::this_thread::sleep_until(started_ + std::chrono::seconds(20));
  // A home and a picture directory of its own that the player's user can write.
  std::string home = make_temp_dir("fmp4-vlc"), scenes = home + "/scenes";
  ::mkdir(scenes.c_str(), 0777);
  ::chmod(home.c_str(), 0777);  // made 0700, and the umask takes bits away
  ::chmod(scenes.c_str(), 0777);
  std::vector<std::string> vlc;
  if (::geteuid() == 0) vlc = {"runuser", "-u", "nobody", "--"};
  vlc.insert(vlc.end(), {"env", "HOME=" + home, "cvlc", "-I", "dummy", "-v", "--no-audio", "--vout=dummy",
                         "--demux=mp4", "--video-filter=scene", "--scene-path=" + scenes, "--scene-prefix=pic",
                         "--scene-format=png", "--scene-ratio=5", "--run-time=8", "--play-and-exit", url("/0.mp4")});
  std::string vlc_out;
  run_and_capture(vlc, vlc_out, 60);
  int pictures = 0;
  for (const auto& e : std::filesystem::directory_iterator(scenes)) pictures += e.path().extension() == ".png";
  // Eight seconds at 25 pictures a second, every fifth one written.
  EXPECT_GE(pictures, 20) << vlc_out;
  EXPECT_NE(vlc_out.find("mp4 demux"), std::string::npos) << "VLC's own demuxer read the body\n" << vlc_out;
  remove_tree(home);

  std::string gst_out;
  EXPECT_EQ(run_and_capture({"gst-launch-1.0", "souphttpsrc", "location=" + url("/0.mp4"), "!", "qtdemux",
                             "name=d", "d.video_0", "!", "avdec_h264", "!", "identity", "eos-after=100", "!",
                             "fakesink"},
                            gst_out, 60),
            0)
      << gst_out;
  EXPECT_EQ(gst_out.find("WARNING"), std::string::npos) << gst_out;
}
