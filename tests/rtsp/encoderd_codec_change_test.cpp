// The whole process in host mode: players that play stream 0 while its codec
// is changed through the web API. No player may be fed the new codec under
// the old description; the ones that played end, and a player that comes
// afterwards decodes the new codec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "tests/rtsp/player_signs.h"
#include "tests/rtsp/raw_rtsp_client.h"
#include "tests/rtsp/udp_probe.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

namespace {

using std::chrono::steady_clock;

// An RTSP client of the test's own, playing the video over UDP to ports it
// holds: what the box sends to them is read as it came.
struct udp_player : raw_rtsp_client {
  udp_probe ports;
  std::string source;  // SSRC of the RTP packets read so far

  bool play(int rtsp_port, const std::string& url) {
    if (!ports.open()) return false;
    if (!connect_to(rtsp_port)) return false;
    // A description may wait for the box's stream on a busy machine.
    const int reply_ms = 20000;
    if (ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", reply_ms).find(" 200 ") == std::string::npos) return false;
    std::string setup = ask("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                            std::to_string(ports.port) + "-" + std::to_string(ports.port + 1) + "\r\n\r\n",
                            reply_ms);
    size_t at = setup.find("Session: ");
    if (at == std::string::npos) return false;
    std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    return ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n", reply_ms).find(" 200 ") !=
           std::string::npos;
  }
  // Reads the RTCP port until a goodbye comes (true) or seconds pass; RTP
  // packets that came before it are read away.
  bool wait_for_goodbye(int seconds) {
    auto until = steady_clock::now() + std::chrono::seconds(seconds);
    while (steady_clock::now() < until) {
      for (std::string rtp = ports.receive(0, 0); !rtp.empty(); rtp = ports.receive(0, 0)) take(rtp);
      std::string p = ports.receive(1, 100);
      for (size_t at = 0; at + 4 <= p.size();) {
        if (uint8_t(p[at + 1]) == 203) return true;
        at += (size_t(uint8_t(p[at + 2]) << 8 | uint8_t(p[at + 3])) + 1) * 4;
      }
    }
    return false;
  }
  // True once an RTP packet came within seconds.
  bool wait_for_rtp(int seconds) {
    auto until = steady_clock::now() + std::chrono::seconds(seconds);
    while (source.empty() && steady_clock::now() < until) take(ports.receive(0, 100));
    return !source.empty();
  }
  void take(const std::string& rtp) {
    if (rtp.size() >= 12) source = rtp.substr(8, 4);
  }
  // RTP packets that come within a second, each as its SSRC.
  std::vector<std::string> sources_still_coming() {
    std::vector<std::string> out;
    for (std::string rtp = ports.receive(0, 1000); !rtp.empty(); rtp = ports.receive(0, 1000))
      out.push_back(rtp.substr(8, 4));
    return out;
  }
  // True when the box closed the RTSP connection within seconds.
  bool closed_within(int seconds) { return peer_closed_within(fd, seconds); }
};

enum class player_tool { ffmpeg, gstreamer };

struct player_row {
  player_tool tool;
  const char* transport;
  std::string name() const {
    return std::string(tool == player_tool::ffmpeg ? "ffmpeg" : "gstreamer") + "_" + transport;
  }
  int pictures(const std::string& out) const {
    return tool == player_tool::ffmpeg ? decoded_frames(out) : gst_pictures(out);
  }
};

// The GStreamer elements its rows need; "" when they are all there.
std::string gstreamer_missing() {
  std::string out;
  for (const char* element : {"rtspsrc", "rtph264depay", "rtph265depay", "h264parse", "h265parse", "identity",
                              "fakesink", "avdec_h264", "avdec_h265"})
    if (run_and_capture({"gst-inspect-1.0", "--exists", element}, out, 20) != 0) return element;
  return "";
}

class encoderd_codec_change : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("encoderd_codec_change");
    http_ = free_tcp_port();
    rtsp_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    ASSERT_TRUE(write_whole_file(root_ + "/box/box.ini",
                                 "p_http_port:" + std::to_string(http_) + "\r\nhttp_port:" +
                                     std::to_string(free_tcp_port()) + "\r\nrtsp_port:" + std::to_string(rtsp_) +
                                     "\r\nhttps_enable:0\r\nhtml_username:admin\r\nhtml_password:pw\r\n"
                                     "g0_s0_venc_codec:96\r\ng0_s0_venc_width_height_same_as_input:0\r\n"
                                     "g0_s0_venc_prefer_width:640\r\ng0_s0_venc_prefer_height:360\r\n"
                                     "g0_s0_venc_gop:25\r\n"));
    ASSERT_TRUE(encoderd_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-w", "0"},
                                {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
    // Past the start-up cycles: the live input has been found and is encoded.
    ASSERT_TRUE(encoderd_.wait_for_output("--enc-raw-yuv 0", 60000)) << encoderd_.output();
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << encoderd_.output_for_a_failure();
    encoderd_.stop();
    if (!HasFailure()) remove_box_root(root_);
  }

  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0"; }

  // The codec ffprobe finds on stream 0 over TCP, once it is want; the last
  // answer when it never is.
  std::string probe_until(const std::string& want) {
    std::string got;
    auto until = steady_clock::now() + std::chrono::seconds(120);
    while (steady_clock::now() < until) {
      got.clear();
      run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                       "-show_entries", "stream=codec_name", "-of", "csv=p=0", url()},
                      got, 30);
      while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return got;
  }

  std::string set_codec(const std::string& value) {
    std::string out;
    run_and_capture({"curl", "-s", "-S", "--max-time", "20", "-u", "admin:pw",
                     "http://127.0.0.1:" + std::to_string(http_) + "/set_output?output=0&venc_codec=" + value},
                    out, 30);
    return out;
  }

  // A player of stream 0 over transport: ffmpeg, or GStreamer taking the video
  // alone to the depayloader and decoder of codec (as ffprobe names it). It
  // plays until the stream ends, or for `pictures` pictures when that is not
  // 0. GStreamer's elements are linked as they are made, so no picture meets
  // a pad not yet linked (which a decodebin linked later may leave).
  std::vector<std::string> player_argv(const player_row& row, int pictures, const std::string& codec) const {
    if (row.tool == player_tool::ffmpeg) {
      std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats",
                                       "-rtsp_transport", row.transport, "-i", url(), "-an"};
      if (pictures > 0) argv.insert(argv.end(), {"-frames:v", std::to_string(pictures)});
      argv.insert(argv.end(), {"-f", "null", "-"});
      return argv;
    }
    // Explicit sinks only: the sink reports every picture it is handed, and
    // every element's warnings are printed.
    std::vector<std::string> argv = {"env", "GST_DEBUG=*:2", "GST_DEBUG_NO_COLOR=1", "gst-launch-1.0", "-v",
                                     "rtspsrc", "location=" + url(), std::string("protocols=") + row.transport, "!",
                                     "application/x-rtp,media=video", "!"};
    const bool hevc = codec == "hevc";
    argv.insert(argv.end(), {hevc ? "rtph265depay" : "rtph264depay", "!", hevc ? "h265parse" : "h264parse", "!",
                             hevc ? "avdec_h265" : "avdec_h264", "!"});
    if (pictures > 0) argv.insert(argv.end(), {"identity", "eos-after=" + std::to_string(pictures), "!"});
    argv.insert(argv.end(), {"fakesink", "name=pictures", "silent=false"});
    return argv;
  }

  // gst-launch links only rtspsrc's video pad. Over TCP, a sound packet that
  // comes before the first picture's, with nothing yet taken on the video
  // pad, makes rtspsrc stop with "not-linked" before a picture is shown: the
  // pipeline's own start, which a player taking every stream (playbin)
  // never meets, and not the box's doing. Such a start is tried again.
  static bool unlinked_start(const player_row& row, const std::string& out) {
    return row.tool == player_tool::gstreamer && out.find("reason not-linked") != std::string::npos &&
           row.pictures(out) == 0;
  }

  std::unique_ptr<child_process> start_player(const player_row& row, const std::string& codec) {
    auto p = std::make_unique<child_process>();
    p->start(player_argv(row, 0, codec), {}, root_ + "/" + codec + "_" + row.name() + ".out");
    return p;
  }

  std::string root_;
  int http_ = 0;
  int rtsp_ = 0;
  child_process encoderd_;
};

// H.264 to H.265 and back, with ffmpeg and GStreamer over TCP and UDP and a
// UDP client of the test's own playing across each change.
TEST_F(encoderd_codec_change, players_described_the_old_codec_end_and_new_ones_decode_the_new_one) {
  struct change {
    const char* before;    // as ffprobe names it
    const char* value;     // venc_codec
    const char* after;
    const char* gst_caps;  // what GStreamer depayloads after it
  };
  const change changes[] = {{"h264", "265", "hevc", "video/x-h265"}, {"hevc", "96", "h264", "video/x-h264"}};
  std::vector<player_row> rows = {{player_tool::ffmpeg, "tcp"}, {player_tool::ffmpeg, "udp"}};
  const std::string missing = gstreamer_missing();
  if (missing.empty())
    rows.insert(rows.end(), {{player_tool::gstreamer, "tcp"}, {player_tool::gstreamer, "udp"}});
  else
    std::cout << "GStreamer left out: it has no " << missing << "\n";
  ASSERT_EQ(probe_until("h264"), "h264");
  for (const change& c : changes) {
    SCOPED_TRACE(std::string(c.before) + " to " + c.after);
    std::vector<std::pair<player_row, std::unique_ptr<child_process>>> players;
    for (const player_row& row : rows) {
      players.emplace_back(row, start_player(row, c.before));
    }
    udp_player own;
    ASSERT_TRUE(own.play(rtsp_, url()));
    // All play before the change.
    ASSERT_TRUE(own.wait_for_rtp(60));
    for (auto& p : players) {
      for (int again = 0; again < 3; ++again) {
        p.second->wait_for([&] { return p.first.pictures(p.second->output()) >= 10; }, 60);
        if (p.second->running() || !unlinked_start(p.first, p.second->output())) break;
        p.second = start_player(p.first, c.before);
      }
      ASSERT_GE(p.first.pictures(p.second->output()), 10) << p.first.name() << "\n" << p.second->output();
    }

    ASSERT_EQ(set_codec(c.value), "succeed");
    EXPECT_TRUE(own.wait_for_goodbye(60)) << "the UDP client is told its source has gone";
    // Packets sent before the goodbye may still come; none of the new codec.
    for (const std::string& late : own.sources_still_coming()) EXPECT_EQ(late, own.source) << "after the goodbye";
    EXPECT_TRUE(own.closed_within(10)) << "and its connection ends";
    // A player that comes back at once, in the new source's first seconds,
    // gets a report of it before its first packet.
    udp_player next;
    ASSERT_TRUE(next.play(rtsp_, url()));
    ASSERT_TRUE(next.wait_for_rtp(60));
    const std::string report = next.ports.receive(1, 0);
    ASSERT_GE(report.size(), 28u) << "no report before the first packet of the new source";
    EXPECT_EQ(uint8_t(report[1]), 200);
    EXPECT_EQ(report.substr(4, 4), next.source) << "of the source its packets come from";
    for (auto& p : players) {
      // The players end by themselves, not fed what they cannot decode:
      // ffmpeg at the end of its input, GStreamer at the end of stream once
      // the box closed its connection.
      EXPECT_TRUE(p.second->wait_for([&] { return !p.second->running(); }, 60)) << p.first.name();
      std::string out = p.second->output();
      for (const char* sign : wrong_codec_signs)
        EXPECT_EQ(out.find(sign), std::string::npos) << p.first.name() << "\n" << out;
      EXPECT_TRUE(p.second->ended && WIFEXITED(p.second->end_status) && WEXITSTATUS(p.second->end_status) == 0)
          << p.first.name() << " status " << p.second->end_status << "\n" << out;
    }

    // New players describe the new codec and decode it over a span.
    ASSERT_EQ(probe_until(c.after), c.after);
    for (const player_row& row : rows) {
      if (std::string(row.transport) != "tcp") continue;
      std::string out;
      int rc = run_and_capture(player_argv(row, 75, c.after), out, 60);
      for (int again = 0; again < 3 && rc != 0 && unlinked_start(row, out); ++again)
        rc = run_and_capture(player_argv(row, 75, c.after), out, 60);
      EXPECT_EQ(rc, 0) << row.name() << "\n" << out;
      EXPECT_GE(row.pictures(out), 25) << row.name() << "\n" << out;
      for (const char* sign : wrong_codec_signs) EXPECT_EQ(out.find(sign), std::string::npos) << row.name() << "\n" << out;
      if (row.tool == player_tool::gstreamer) {
        EXPECT_NE(out.find(c.gst_caps), std::string::npos) << out;
      }
    }
    if (HasFailure()) break;
  }
}

}  // namespace
