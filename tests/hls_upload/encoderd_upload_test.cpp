// encoderd in host mode uploading stream 0's HLS to a TLS ingest on loopback:
// the segments that arrive play in ffprobe over their whole span, every
// playlist version the ingest got follows the HLS rules, and a process that
// does not trust the ingest's certificate sends it nothing.
#include "tests/hls_upload/put_server.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

struct listed {
  long sequence = -1, target = -1;
  std::vector<std::pair<long, std::string>> entries;  // EXTINF seconds, URI
};

listed parse_playlist(const std::string& text) {
  listed p;
  std::istringstream in(text);
  std::string line;
  long pending = -1;
  while (std::getline(in, line)) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) p.sequence = std::atol(line.c_str() + 22);
    else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) p.target = std::atol(line.c_str() + 22);
    else if (line.rfind("#EXTINF:", 0) == 0) pending = std::atol(line.c_str() + 8);
    else if (!line.empty() && line[0] != '#') p.entries.push_back({pending, line});
  }
  return p;
}

class encoderd_upload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("hls-upload");
    ::mkdir((root_ + "/box").c_str(), 0755);
    cert_ = make_test_cert(root_, "ingest", "DNS:localhost,IP:127.0.0.1");
  }
  void TearDown() override {
    box_.stop();
    ingest_.stop();
    if (!HasFailure()) remove_tree(root_);
  }
  // The trust store encoderd starts with: the file, or the system's alone.
  void start_box(const std::string& trusted) {
    env_.trust(trusted);
    std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << free_tcp_port() << "\n"
                                          << "http_port:" << free_tcp_port() << "\n"
                                          << "rtsp_port:" << free_tcp_port() << "\n"
                                          << "g0_s0_venc_codec:96\n"
                                             "g0_s0_venc_width_height_same_as_input:0\n"
                                             "g0_s0_venc_prefer_width:640\n"
                                             "g0_s0_venc_prefer_height:360\n"
                                             "g0_s0_venc_gop:25\n"
                                             "g0_s0_hls_publish_enable:1\n"
                                             "g0_s0_hls_publish_uri:"
                                          << ingest_.url("localhost", "/live") << "\n";
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", "0", "-w", "0"}, {"ENCODERD_ROOT=" + root_}, root_ + "/encoderd.out"));
  }

  std::string root_;
  cert_file_env env_;
  test_cert cert_;
  put_server ingest_;
  child_process box_;
};

TEST_F(encoderd_upload, uploaded_segments_play_and_every_playlist_keeps_the_rules) {
  ASSERT_TRUE(ingest_.start(root_, cert_));
  start_box(cert_.cert);
  // Four-second segments: wait for the fourth to arrive whole.
  bool arrived = false;
  for (int i = 0; i < 600 && !arrived && box_.running(); ++i) {
    for (const auto& q : ingest_.requests())
      if (q.path == "/live/index3.ts" && q.received == q.length) arrived = true;
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(arrived) << box_.output();
  box_.stop();

  // Every playlist version: the media sequence never goes back, the target
  // duration bounds every entry, and (but for the last, whose segment may
  // still have been on its way) every listed segment arrived.
  std::vector<listed> versions;
  for (int n = 0;; ++n) {
    std::string text = ingest_.stored("playlist-" + std::to_string(n) + ".m3u8");
    if (text.empty()) break;
    versions.push_back(parse_playlist(text));
  }
  ASSERT_GE(versions.size(), 4u);
  for (size_t v = 0; v < versions.size(); ++v) {
    SCOPED_TRACE("playlist version " + std::to_string(v));
    const listed& p = versions[v];
    ASSERT_FALSE(p.entries.empty());
    EXPECT_LE(p.entries.size(), 3u);  // hls_buffer_number is 3 while uploading
    if (v > 0) {
      EXPECT_GE(p.sequence, versions[v - 1].sequence);
    }
    for (size_t e = 0; e < p.entries.size(); ++e) {
      EXPECT_LE(p.entries[e].first, p.target);
      EXPECT_EQ(p.entries[e].second, "index" + std::to_string(p.sequence + long(e)) + ".ts");
      if (v + 1 < versions.size()) {
        EXPECT_FALSE(ingest_.stored(p.entries[e].second).empty()) << p.entries[e].second;
      }
    }
  }
  for (const auto& q : ingest_.requests()) EXPECT_EQ(q.host, "localhost:" + std::to_string(ingest_.port));

  // The last playlist whose segments all arrived, closed for ffprobe.
  const listed& p = versions[versions.size() - 2];
  std::ifstream in(ingest_.store + "/playlist-" + std::to_string(versions.size() - 2) + ".m3u8");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string closed = ingest_.store + "/closed.m3u8";
  std::ofstream(closed) << text << "#EXT-X-ENDLIST\n";
  long listed_seconds = 0;
  for (const auto& e : p.entries) listed_seconds += e.first;
  ASSERT_GE(listed_seconds, 4);

  std::string out;
  ASSERT_EQ(run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height", "-of", "csv=p=0", closed},
                            out, 120),
            0)
      << out;
  EXPECT_EQ(out.rfind("h264,640,360\n", 0), 0u) << out;
  out.clear();
  // Every picture decodes, and their times cover what the playlist lists.
  ASSERT_EQ(run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "frame=best_effort_timestamp_time,pict_type", "-of", "csv=p=0", closed},
                            out, 120),
            0)
      << out;
  std::istringstream lines(out);
  std::string line;
  std::vector<double> times;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(\d+\.\d+,[IPB],?)"))) << "decoder said: " << line;
    times.push_back(std::stod(line));
  }
  ASSERT_GE(times.size(), size_t(10 * listed_seconds)) << out;
  // Whole seconds in the playlist round down; the decoded span is no shorter.
  EXPECT_GE(times.back() - times.front(), 0.9 * double(listed_seconds - 1)) << out;
}

TEST_F(encoderd_upload, an_ingest_the_box_cannot_trust_gets_nothing) {
  ASSERT_TRUE(ingest_.start(root_, cert_));
  start_box("");
  // The box keeps trying (once a second) and is refused each time.
  bool refused = false;
  for (int i = 0; i < 600 && !refused && box_.running(); ++i) {
    int failures = 0;
    for (const auto& e : ingest_.journal()) failures += e.event == "handshake_failed";
    refused = failures >= 3;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(refused) << box_.output();
  box_.stop();
  EXPECT_TRUE(ingest_.requests().empty());
  for (const auto& e : ingest_.journal()) EXPECT_NE(e.event, "handshake") << "a handshake went through";
  EXPECT_NE(box_.output().find("certificate refused"), std::string::npos);
}

}  // namespace
