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
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

struct listed {
  long sequence = -1, target = -1;
  long discontinuity_sequence = 0;
  std::vector<std::pair<long, std::string>> entries;  // EXTINF seconds, URI
  std::vector<bool> tagged;  // each entry comes after #EXT-X-DISCONTINUITY
};

listed parse_playlist(const std::string& text) {
  listed p;
  std::istringstream in(text);
  std::string line;
  long pending = -1;
  bool discontinuity = false;
  while (std::getline(in, line)) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) p.sequence = std::atol(line.c_str() + 22);
    else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) p.target = std::atol(line.c_str() + 22);
    else if (line.rfind("#EXT-X-DISCONTINUITY-SEQUENCE:", 0) == 0)
      p.discontinuity_sequence = std::atol(line.c_str() + 30);
    else if (line == "#EXT-X-DISCONTINUITY") discontinuity = true;
    else if (line.rfind("#EXTINF:", 0) == 0) pending = std::atol(line.c_str() + 8);
    else if (!line.empty() && line[0] != '#') {
      p.entries.push_back({pending, line});
      p.tagged.push_back(discontinuity);
      discontinuity = false;
    }
  }
  return p;
}

std::vector<listed> playlist_versions(const put_server& ingest) {
  std::vector<listed> versions;
  for (int n = 0;; ++n) {
    std::string text = ingest.stored("playlist-" + std::to_string(n) + ".m3u8");
    if (text.empty()) break;
    versions.push_back(parse_playlist(text));
  }
  return versions;
}

std::string segment_name(long number) { return "index" + std::to_string(number) + ".ts"; }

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
    web_port_ = free_tcp_port();
    std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << web_port_ << "\n"
                                          << "https_enable:0\nhtml_username:admin\nhtml_password:pw\n"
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

  // Whether the segment arrived whole.
  bool arrived(const std::string& name) const {
    for (const auto& q : ingest_.requests())
      if (q.path == "/live/" + name && q.received == q.length) return true;
    return false;
  }
  // Waits for the segment to arrive whole.
  bool wait_for_segment(long number) {
    for (int i = 0; i < 900 && box_.running(); ++i) {
      if (arrived(segment_name(number))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string video_codec(const std::string& file) {
    std::string out;
    run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                     "csv=p=0", file},
                    out, 60);
    // The stream may be shown under its program too: the first line names it.
    return out.substr(0, out.find_first_of("\r\n"));
  }

  std::string root_;
  int web_port_ = 0;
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

// The lines of a text that hold the given text.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// The failed tries a summary line of a refused ingest counts; -1 when it
// counts none.
long refused_tries(const std::string& line) {
  std::smatch count;
  if (!std::regex_search(line, count, std::regex("certificate refused.*: failed (\\d+) times since "))) return -1;
  return std::stol(count[1]);
}

// An ingest the box cannot trust gets nothing, and the tries the log only
// counted while the box kept trying are told when it stops.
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
  // An orderly stop, however long the machine takes for it.
  ::kill(box_.pid, SIGTERM);
  ASSERT_TRUE(box_.wait_for([&] { return !box_.running(); }, 120)) << "still running two minutes after SIGTERM";
  EXPECT_TRUE(ingest_.requests().empty());
  for (const auto& e : ingest_.journal()) EXPECT_NE(e.event, "handshake") << "a handshake went through";
  const std::string out = box_.output();
  EXPECT_EQ(lines_with(out, "certificate refused").size(), 2u) << "the refusal, then its count: " << out;
  std::vector<std::string> told = lines_with(out, "still failing at the stop");
  ASSERT_EQ(told.size(), 1u) << out;
  EXPECT_GE(refused_tries(told[0]), 3) << told[0];
}

// The box tries an ingest it cannot trust once a second: the operator reads
// why once, not once a second, and once the ingest's certificate is trusted
// the upload goes through and the log counts the tries that failed.
TEST_F(encoderd_upload, a_refused_ingest_is_logged_once_until_the_upload_goes_through) {
  ASSERT_TRUE(ingest_.start(root_, cert_));
  test_cert stranger = make_test_cert(root_, "stranger", "DNS:localhost,IP:127.0.0.1");
  const std::string trusted = root_ + "/trusted.pem";
  ASSERT_EQ(::rename(stranger.cert.c_str(), trusted.c_str()), 0);
  start_box(trusted);
  int failures = 0;
  for (int i = 0; i < 900 && failures < 6 && box_.running(); ++i) {
    failures = 0;
    for (const auto& e : ingest_.journal()) failures += e.event == "handshake_failed";
    if (failures < 6) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(failures, 6) << box_.output();
  EXPECT_EQ(lines_with(box_.output(), "certificate refused").size(), 1u) << box_.output();

  // The ingest's own certificate is put in the trusted file.
  {
    std::ifstream in(cert_.cert);
    std::ofstream(trusted + ".new") << in.rdbuf();
  }
  ASSERT_EQ(::rename((trusted + ".new").c_str(), trusted.c_str()), 0);
  ASSERT_TRUE(wait_for_segment(0)) << box_.output();
  box_.stop();
  const std::string out = box_.output();
  EXPECT_EQ(lines_with(out, "certificate refused").size(), 2u) << "the refusal, then its count: " << out;
  std::vector<std::string> recovered = lines_with(out, "uploading again");
  ASSERT_EQ(recovered.size(), 1u) << out;
  EXPECT_GE(refused_tries(recovered[0]), 6) << recovered[0];
}

// A codec change while uploading: the ingest's playlist goes on listing the
// segments it holds, tags the first segment of the new codec as long as it
// is listed and counts it once it has left, and ffmpeg reading a playlist
// that lists both codecs decodes the pictures of both.
TEST_F(encoderd_upload, a_codec_change_is_tagged_in_the_uploaded_playlist_and_plays_across) {
  ASSERT_TRUE(ingest_.start(root_, cert_));
  start_box(cert_.cert);
  ASSERT_TRUE(wait_for_segment(1)) << box_.output();
  std::string answer;
  run_and_capture({"curl", "-s", "-S", "--max-time", "20", "-u", "admin:pw",
                   "http://127.0.0.1:" + std::to_string(web_port_) + "/set_output?output=0&venc_codec=265"},
                  answer, 30);
  ASSERT_EQ(answer, "succeed");

  // The first segment of the new codec, then until it has left the list.
  long first_new = -1;
  for (long n = 2; first_new < 0 && n < 30; ++n) {
    ASSERT_TRUE(wait_for_segment(n)) << box_.output();
    std::string codec = video_codec(ingest_.store + "/" + segment_name(n));
    if (codec == "hevc") first_new = n;
    else ASSERT_EQ(codec, "h264") << segment_name(n);
  }
  ASSERT_GE(first_new, 2);
  ASSERT_TRUE(wait_for_segment(first_new + 3)) << box_.output();
  box_.stop();

  std::vector<listed> versions = playlist_versions(ingest_);
  long listing_both = -1;  // a version that lists segments of both codecs
  long tagged_count = -1;  // the discontinuity sequence while the tagged segment is listed
  bool left = false;
  for (size_t v = 0; v < versions.size(); ++v) {
    SCOPED_TRACE("playlist version " + std::to_string(v));
    const listed& p = versions[v];
    if (v > 0) {
      EXPECT_GE(p.discontinuity_sequence, versions[v - 1].discontinuity_sequence);
    }
    for (size_t e = 0; e < p.entries.size(); ++e) {
      long number = p.sequence + long(e);
      if (number == first_new) {
        EXPECT_TRUE(p.tagged[e]) << "the first segment of the new codec";
        if (e == 2 && listing_both < 0) listing_both = long(v);
        if (tagged_count < 0) tagged_count = p.discontinuity_sequence;
        EXPECT_EQ(p.discontinuity_sequence, tagged_count);
      } else if (number > first_new) {
        EXPECT_FALSE(p.tagged[e]) << segment_name(number);
      }
    }
    if (p.sequence > first_new) {
      left = true;
      EXPECT_EQ(p.discontinuity_sequence, tagged_count + 1) << "the tagged segment has left";
    }
  }
  EXPECT_TRUE(left);
  ASSERT_GE(listing_both, 0) << "no playlist lists two segments of the old codec before the new one";

  // The segments that version lists, all arrived; closed for the player.
  // GStreamer follows the program map to the new codec (ffmpeg keeps the
  // first codec it found on a PID), and shows the pictures of both: all but
  // those still queued for the old decoder at the switch (the old cycle's
  // last segment, cut short as the cycle ended), which it drops.
  const listed& both = versions[size_t(listing_both)];
  long pictures[3] = {0, 0, 0};
  for (size_t e = 0; e < 3; ++e) {
    ASSERT_TRUE(arrived(both.entries[e].second)) << both.entries[e].second;
    std::string count;
    run_and_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                     "stream=nb_read_frames", "-of", "csv=p=0", ingest_.store + "/" + both.entries[e].second},
                    count, 60);
    pictures[e] = std::atol(count.c_str());
  }
  ASSERT_GT(pictures[0], 0);
  ASSERT_GT(pictures[2], 0);
  std::string text = ingest_.stored("playlist-" + std::to_string(listing_both) + ".m3u8");
  std::string closed = ingest_.store + "/closed.m3u8";
  std::ofstream(closed) << text << "#EXT-X-ENDLIST\n";
  std::string out;
  int rc = run_and_capture({"gst-launch-1.0", "-v", "playbin", "uri=file://" + closed,
                            "video-sink=fakesink name=shown sync=false silent=false",
                            "audio-sink=fakesink sync=false"},
                           out, 120);
  EXPECT_EQ(rc, 0) << out;
  long shown = 0;
  for (size_t at = out.find("shown: last-message = chain"); at != std::string::npos;
       at = out.find("shown: last-message = chain", at + 1))
    ++shown;
  EXPECT_GE(shown, (pictures[0] + pictures[2]) * 9 / 10)
      << "of " << pictures[0] << " + " << pictures[1] << " + " << pictures[2] << "\n" << out.substr(0, 4000);
  EXPECT_GT(shown, pictures[2]) << "pictures of the old codec are shown";
  for (const char* decoder : {"avdec_h264", "avdec_h265"})
    EXPECT_NE(out.find(decoder), std::string::npos) << decoder;
  for (const char* complaint : {"\nERROR", "\nWARNING"})
    EXPECT_EQ(out.find(complaint), std::string::npos) << out.substr(0, 4000);
}

}  // namespace
