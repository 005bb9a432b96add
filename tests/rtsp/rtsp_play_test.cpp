// Real players against the RTSP server: ffprobe/ffmpeg over UDP, TCP and
// multicast, GStreamer's rtspsrc, and the stream login with Digest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "servers/net/tcp_service.h"
#include "servers/rtsp/rtsp_server.h"
#include "servers/rtsp/rtsp_settings.h"
#include "servers/servers.h"
#include "tests/rtsp/raw_rtsp_client.h"
#include "tests/rtsp/rtp_source.h"
#include "tests/rtsp/udp_probe.h"
#include "tests/support/process.h"

namespace {

constexpr int h264_stream = 0;
constexpr int h265_stream = 1;
constexpr int multicast_stream = 2;
constexpr int mpegts_stream = 3;
constexpr const char* multicast_group = "239.255.42.1";

// Runs every command at once (players of one test run side by side) and
// returns their exit statuses and outputs in order.
struct run_result {
  int rc = -1;
  std::string out;
};
std::vector<run_result> run_all(const std::vector<std::vector<std::string>>& commands, int timeout_s) {
  std::vector<run_result> results(commands.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < commands.size(); ++i) {
    threads.emplace_back([&, i] { results[i].rc = run_and_capture(commands[i], results[i].out, timeout_s); });
  }
  for (auto& t : threads) t.join();
  return results;
}

bool have_program(const char* name) {
  std::string out;
  return run_and_capture({"sh", "-c", std::string("command -v ") + name}, out, 10) == 0;
}

// Frames ffmpeg decoded, from its last progress line; -1 when none.
int decoded_frames(const std::string& out) {
  static const std::regex frame_re("frame= *([0-9]+)");
  int frames = -1;
  for (std::sregex_iterator it(out.begin(), out.end(), frame_re), end; it != end; ++it) {
    frames = std::stoi((*it)[1]);
  }
  return frames;
}

// What ffmpeg printed besides its progress lines: errors at level "error".
std::string error_lines(const std::string& out) {
  std::string errors;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    bool progress = line.rfind("frame=", 0) == 0 || line.rfind("size=", 0) == 0;
    if (!line.empty() && !progress && line.find("Press [q]") == std::string::npos) {
      errors += line + "\n";
    }
    pos = end + 1;
  }
  return errors;
}

// The process log (stdout) while the object lives, readable as it grows; what
// it took is printed again when it ends, so it still shows in the test's output.
class log_watch {
 public:
  log_watch() {
    char name[] = "/tmp/rtsp-log-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~log_watch() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::string all = text();
    fwrite(all.data(), 1, all.size(), stdout);
    close(fd_);
  }
  std::string text() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) all.append(buf, size_t(n));
    return all;
  }
  // Whether line has been printed count times within timeout_ms.
  bool wait_for(const std::string& line, int count, int timeout_ms) const {
    for (int waited = 0;; waited += 50) {
      std::string all = text();
      int seen = 0;
      for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++seen;
      if (seen >= count) return true;
      if (waited >= timeout_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

class rtsp_play : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    h264 = new rtp_clip(make_rtp_clip("libx264", 320, 240, 25, 2, error));
    h265 = ts = aac = nullptr;
    if (error.empty()) h265 = new rtp_clip(make_rtp_clip("libx265", 320, 240, 25, 2, error));
    if (error.empty()) aac = new rtp_clip(make_rtp_aac_clip(2, error));
    // Timestamps inside MPEG-TS cannot be continued across a loop, so this
    // clip is long enough to be played once.
    if (error.empty()) ts = new rtp_clip(make_rtp_clip("libx264", 320, 240, 25, 40, error, true));
    setup_error = new std::string(error);
    if (!error.empty()) return;

    port = free_tcp_port();
    set_listen_address("127.0.0.1");
    box_config& box = box_cfg();
    box.p_rtsp_port = uint32_t(port);
    box.rtsp_port = uint32_t(port);
    box.udp_ttl = 1;
    {
      config_lock lock(config_mutex());
      box.html_username = "viewer";
      box.html_password = "s3cret";
      for (int s = 0; s < 9; ++s) {
        stream_config& st = group_cfg().streams[s];
        st.rtsp_enable = 1;
        st.rtsp_uri = "/live/" + std::to_string(s);
        st.venc_codec = 96;
      }
      group_cfg().streams[h265_stream].venc_codec = 265;
      group_cfg().streams[multicast_stream].rtsp_enable = 2;
      group_cfg().streams[multicast_stream].rtsp_multicast_ip = multicast_group;
      group_cfg().streams[multicast_stream].rtsp_multicast_port = 16000;
    }
    start_rtsp();
    replayer = new rtp_replayer;
    replayer->add(h264_stream, h264);
    replayer->add(h264_stream, aac);
    replayer->add(h265_stream, h265);
    replayer->add(multicast_stream, h264);
    replayer->add(mpegts_stream, ts);
    replayer->start();
  }
  static void TearDownTestSuite() {
    delete replayer;
    replayer = nullptr;
  }
  void SetUp() override {
    if (!setup_error->empty()) GTEST_FAIL() << *setup_error;
  }

  static std::string url(int stream, const std::string& login = "") {
    return "rtsp://" + login + "127.0.0.1:" + std::to_string(port) + "/live/" + std::to_string(stream);
  }

  // ffmpeg playing seconds of the stream into the null muxer, printing
  // errors and its progress lines.
  static std::vector<std::string> player(const std::string& transport, const std::string& u, int seconds) {
    return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport",
            transport, "-i", u, "-t", std::to_string(seconds), "-f", "null", "-"};
  }

  static rtp_clip* h264;
  static rtp_clip* h265;
  static rtp_clip* ts;
  static rtp_clip* aac;
  static std::string* setup_error;
  static rtp_replayer* replayer;
  static int port;
};

rtp_clip* rtsp_play::h264 = nullptr;
rtp_clip* rtsp_play::h265 = nullptr;
rtp_clip* rtsp_play::ts = nullptr;
rtp_clip* rtsp_play::aac = nullptr;
std::string* rtsp_play::setup_error = nullptr;
rtp_replayer* rtsp_play::replayer = nullptr;
int rtsp_play::port = 0;

TEST_F(rtsp_play, ffprobe_sees_each_codec_and_size) {
  struct probe_case {
    int stream;
    const char* codec;
  };
  for (const probe_case& c : {probe_case{h264_stream, "h264"}, probe_case{h265_stream, "hevc"}}) {
    std::string out;
    int rc = run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                              "stream=codec_name,width,height", "-of", "default=nw=1", url(c.stream)},
                             out, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(std::string("codec_name=") + c.codec + "\nwidth=320\nheight=240"), std::string::npos) << out;
    if (c.stream == h264_stream) {
      EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    }
  }
}

TEST_F(rtsp_play, aac_track_reaches_players_over_udp_and_tcp) {
  std::vector<std::vector<std::string>> commands;
  for (const char* transport : {"udp", "tcp"}) {
    commands.push_back({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport",
                        transport, "-i", url(h264_stream), "-vn", "-t", "2", "-f", "null", "-"});
  }
  auto results = run_all(commands, 30);
  for (const auto& r : results) {
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(error_lines(r.out), "");
    // The audio's own clock reached the end of the two seconds asked for.
    size_t at = r.out.rfind("time=");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_GE(std::atof(r.out.c_str() + at + 11), 1.5) << r.out.substr(at, 20);
  }
}

TEST_F(rtsp_play, ffmpeg_decodes_h264_and_h265_over_udp_and_tcp_without_errors) {
  struct play_case {
    int stream;
    const char* transport;
  };
  const play_case cases[] = {
      {h264_stream, "udp"}, {h264_stream, "tcp"}, {h265_stream, "udp"}, {h265_stream, "tcp"}};
  std::vector<std::vector<std::string>> commands;
  for (const play_case& c : cases) commands.push_back(player(c.transport, url(c.stream), 3));
  auto results = run_all(commands, 30);
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string& out = results[i].out;
    std::string what = std::to_string(cases[i].stream) + "/" + cases[i].transport;
    EXPECT_EQ(results[i].rc, 0) << what << "\n" << out;
    EXPECT_EQ(error_lines(out), "") << what;
    // Three seconds at 25 frames per second, less the wait for a key picture.
    EXPECT_GE(decoded_frames(out), 40) << what << "\n" << out;
  }
}

TEST_F(rtsp_play, mpeg_ts_over_rtp_plays_with_ts_over_rtsp) {
  box_cfg().ts_over_rtsp = 1;
  auto results = run_all({player("udp", url(mpegts_stream), 3), player("tcp", url(mpegts_stream), 3)}, 30);
  box_cfg().ts_over_rtsp = 0;
  for (const auto& r : results) {
    // Delivery starts at once (no key-frame wait inside TS), so the decoder
    // may report the pictures before the first key picture.
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_GE(decoded_frames(r.out), 30) << r.out;
  }
}

TEST_F(rtsp_play, gstreamer_rtspsrc_decodes_both_codecs) {
  if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
  struct gst_case {
    int stream;
    const char* protocols;
    const char* chain;
  };
  const gst_case cases[] = {
      {h264_stream, "tcp", "rtph264depay ! avdec_h264"},
      {h264_stream, "udp", "rtph264depay ! avdec_h264"},
      {h265_stream, "tcp", "rtph265depay ! avdec_h265"},
  };
  std::vector<std::vector<std::string>> commands;
  for (const gst_case& c : cases) {
    commands.push_back({"sh", "-c",
                        std::string("gst-launch-1.0 -q rtspsrc location=") + url(c.stream) + " protocols=" +
                            c.protocols + " ! " + c.chain + " ! identity eos-after=40 ! fakesink"});
  }
  auto results = run_all(commands, 20);
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].rc, 0) << commands[i][2] << "\n" << results[i].out;
}

TEST_F(rtsp_play, stream_login_refuses_without_credentials_and_plays_with_digest) {
  box_cfg().httpts_password_enable = 1;
  std::string out;
  int rc = run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", url(h264_stream)}, out, 30);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("401"), std::string::npos) << out;

  rc = run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", url(h264_stream, "viewer:wrong@")}, out,
                       30);
  EXPECT_NE(rc, 0);

  // Trace level shows the requests ffmpeg sent: the login must be Digest.
  out.clear();
  rc = run_and_capture({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "trace", "-rtsp_transport", "tcp", "-i",
                        url(h264_stream, "viewer:s3cret@"), "-t", "2", "-f", "null", "-"},
                       out, 30);
  EXPECT_EQ(rc, 0) << out.substr(0, 4000);
  EXPECT_NE(out.find("Authorization: Digest"), std::string::npos);
  EXPECT_EQ(out.find("Authorization: Basic"), std::string::npos);
  box_cfg().httpts_password_enable = 0;
}

TEST_F(rtsp_play, unusable_requests_are_answered_on_the_wire) {
  raw_rtsp_client client;
  ASSERT_TRUE(client.connect_to(port));
  const std::string u = url(h264_stream);
  ASSERT_EQ(client.ask("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").substr(0, 15), "RTSP/1.0 200 OK");
  const std::string cseq(3000, '9');
  struct wire_case {
    std::string request;
    std::string status;
  };
  const wire_case cases[] = {
      {"SETUP " + u + "/track1 RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 461 Unsupported Transport"},
      {"SETUP " + u + "/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=0-0\r\n\r\n",
       "RTSP/1.0 461 Unsupported Transport"},
      {"SETUP " + u + "/track1 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;interleaved=300-301\r\n\r\n",
       "RTSP/1.0 400 Bad Request"},
      {"PLAY " + u + " RTSP/1.0\r\nCSeq: 5\r\n\r\n", "RTSP/1.0 455 Method Not Valid in This State"},
      {"DESCRIBE\r\nCSeq: 6\r\n\r\n", "RTSP/1.0 400 Bad Request"},
      {"OPTIONS * RTSP/1.0\r\nCSeq: " + cseq + "\r\n\r\n", "RTSP/1.0 200 OK"},
  };
  for (const wire_case& c : cases) {
    std::string reply = client.ask(c.request);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.request.substr(0, 120);
  }
  // The long CSeq came back whole, and the connection still answers.
  std::string reply = client.ask("OPTIONS * RTSP/1.0\r\nCSeq: " + cseq + "\r\n\r\n");
  ASSERT_GT(reply.size(), cseq.size());
  EXPECT_NE(reply.find("\r\nCSeq: " + cseq + "\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
}

TEST_F(rtsp_play, header_names_match_only_where_a_line_begins) {
  raw_rtsp_client client;
  ASSERT_TRUE(client.connect_to(port));
  const std::string u = url(h264_stream);
  ASSERT_EQ(client.ask("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").substr(0, 15), "RTSP/1.0 200 OK");
  struct header_case {
    const char* name;
    std::string request;
    std::string wanted;     // in the reply
    std::string forbidden;  // never in the reply
  };
  const header_case cases[] = {
      {"CSeq inside another value", "OPTIONS * RTSP/1.0\r\nX-Foo: CSeq: injected\r\nCSeq: 4\r\n\r\n",
       "\r\nCSeq: 4\r\n", "injected"},
      {"CSeq in lower case", "OPTIONS * RTSP/1.0\r\ncseq: 5\r\n\r\n", "\r\nCSeq: 5\r\n", "CSeq: 0"},
      {"Session inside another value",
       "GET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 6\r\nX-Note: Session: 999\r\nSession: 1234\r\n\r\n",
       "\r\nSession: 1234", "999"},
      {"Transport inside another value",
       "SETUP " + u + "/track1 RTSP/1.0\r\nCSeq: 7\r\nX-Hint: Transport: RTP/AVP/TCP;interleaved=0-1\r\n"
       "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       "client_port=5000-5001;server_port=", "interleaved"},
      // The body is taken with its request, not read as the start of the next.
      {"Content-Length in lower case",
       "SET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: 8\r\ncontent-length: 5\r\n\r\nxyzzy"
       "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n",
       "\r\nCSeq: 8\r\n", "xyzzy"},
  };
  for (const header_case& c : cases) {
    std::string reply = client.ask(c.request);
    EXPECT_NE(reply.find(c.wanted), std::string::npos) << c.name << "\n" << reply;
    EXPECT_EQ(reply.find(c.forbidden), std::string::npos) << c.name << "\n" << reply;
  }
  std::string reply = client.ask("");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "RTSP/1.0 200 OK") << "the request behind the body\n" << reply;
  EXPECT_NE(reply.find("\r\nCSeq: 9\r\n"), std::string::npos) << "the request behind the body\n" << reply;

  // A login named inside another header's value is no login.
  box_cfg().httpts_password_enable = 1;
  raw_rtsp_client guarded;
  ASSERT_TRUE(guarded.connect_to(port));
  reply = guarded.ask("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\nX-Foo: Authorization: Basic " +
                      "dmlld2VyOnMzY3JldA==\r\n\r\n");
  box_cfg().httpts_password_enable = 0;
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "RTSP/1.0 401 Unauthorized") << reply;
}

// A session set up over UDP whose client then keeps silent (a player that
// died or never plays): RTP must not flow to its ports for ever.
TEST_F(rtsp_play, silent_udp_session_ends_after_its_timeout_and_a_kept_alive_one_plays_on) {
  set_rtsp_session_timeout(4);
  struct udp_session {
    raw_rtsp_client control;
    udp_probe media;
    std::string setup_reply;
    bool start(int rtsp_port, const std::string& u) {
      if (!media.open() || !control.connect_to(rtsp_port)) return false;
      std::string described = control.ask("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
      if (described.rfind("RTSP/1.0 200 OK", 0) != 0) return false;
      const std::string ports = std::to_string(media.port) + "-" + std::to_string(media.port + 1);
      setup_reply = control.ask("SETUP " + u + "/track1 RTSP/1.0\r\nCSeq: 2\r\n"
                                "Transport: RTP/AVP;unicast;client_port=" + ports + "\r\n\r\n");
      return control.ask("PLAY " + u + " RTSP/1.0\r\nCSeq: 3\r\n\r\n").rfind("RTSP/1.0 200 OK", 0) == 0;
    }
    // Datagrams that reach the RTP port within ms.
    int count(int ms) {
      int n = 0;
      for (int slice = 0; slice < ms / 100; ++slice) {
        while (!media.receive(0, 0).empty()) ++n;
        usleep(100 * 1000);
      }
      return n;
    }
  };
  udp_session silent, alive;
  ASSERT_TRUE(silent.start(port, url(h264_stream)));
  ASSERT_TRUE(alive.start(port, url(h264_stream)));
  EXPECT_NE(silent.setup_reply.find(";timeout=4\r\n"), std::string::npos) << silent.setup_reply;
  set_rtsp_session_timeout(rtsp_default_session_timeout_s);  // holds for later sessions only
  // Delivery starts at the clip's next key picture, at most two seconds on.
  EXPECT_NE(silent.media.receive(0, 3000), "") << "playing";

  // Two and a half timeouts on: the keep-alive of the one client is answered,
  // and the other has long been ended.
  for (int i = 0; i < 10; ++i) {
    alive.count(1000);
    std::string reply = alive.control.ask("GET_PARAMETER " + url(h264_stream) + " RTSP/1.0\r\nCSeq: " +
                                          std::to_string(10 + i) + "\r\n\r\n");
    ASSERT_EQ(reply.rfind("RTSP/1.0 200 OK", 0), 0u) << "keep-alive " << i;
  }
  silent.count(500);  // what was already on its way
  EXPECT_EQ(silent.count(2000), 0) << "datagrams after the session's timeout";
  EXPECT_GT(alive.count(1000), 0) << "the kept-alive session";
  // The silent session's connection was closed with it.
  EXPECT_EQ(silent.control.ask("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n", 1000), "");
}

// ffmpeg keeps its session with GET_PARAMETER; GStreamer's rtspsrc with its
// keep-alive switched off only sends RTCP receiver reports, as RFC 2326 lets
// a client do: to the server's RTCP port over UDP, interleaved over TCP.
TEST_F(rtsp_play, players_keep_their_sessions_alive_past_the_timeout) {
  ASSERT_TRUE(have_program("gst-launch-1.0")) << "gst-launch-1.0 is not installed: the GStreamer players cannot run";
  // Longer than the time between GStreamer's reports (5 s, randomised up to 7.5 s).
  const int timeout_s = 10;
  const int seconds = 25;
  set_rtsp_session_timeout(timeout_s);
  std::vector<std::vector<std::string>> commands = {player("udp", url(h264_stream), seconds),
                                                    player("tcp", url(h264_stream), seconds)};
  struct gst_row {
    const char* protocols;
    bool keep_alive;
  };
  for (const gst_row& g : {gst_row{"udp", true}, gst_row{"tcp", true}, gst_row{"udp", false}, gst_row{"tcp", false}}) {
    // Two seconds less of pictures than ffmpeg plays, at 25 per second. No
    // retry over TCP when UDP goes quiet (timeout=0); without -q, so that
    // its warnings show.
    commands.push_back({"sh", "-c",
                        std::string("gst-launch-1.0 rtspsrc location=") + url(h264_stream) + " timeout=0 protocols=" +
                            g.protocols + " do-rtsp-keep-alive=" + (g.keep_alive ? "true" : "false") +
                            " ! rtph264depay ! avdec_h264 ! identity eos-after=" + std::to_string((seconds - 2) * 25) +
                            " ! fakesink"});
  }
  auto results = run_all(commands, seconds + 40);
  set_rtsp_session_timeout(rtsp_default_session_timeout_s);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].rc, 0) << results[i].out;
    // The seconds asked for at 25 frames per second, less the wait for a key picture.
    EXPECT_GE(decoded_frames(results[i].out), (seconds - 3) * 25) << commands[i][7] << "\n" << results[i].out;
  }
  for (size_t i = 2; i < results.size(); ++i) {
    EXPECT_EQ(results[i].rc, 0) << commands[i][2] << "\n" << results[i].out;
    // rtspsrc reconnects when the server ends its session and may still
    // reach its count: the warnings it prints are what show the cut. (Its
    // audio pad, which these pipelines leave unlinked, warns too.)
    for (const char* cut : {"The server closed the connection", "Could not read from resource",
                            "Could not receive any UDP packets"}) {
      EXPECT_EQ(results[i].out.find(cut), std::string::npos) << commands[i][2] << "\n" << results[i].out;
    }
  }
}

// Players that ask while the stream's outputs have not yet described it (a
// box that is starting, a new encoding cycle): DESCRIBE waits for the
// description instead of answering one without media. The stream starts only
// once the server has said that both players' DESCRIBEs wait.
TEST_F(rtsp_play, a_player_that_comes_before_the_description_waits_for_it) {
  const int late_stream = 7;
  std::vector<std::vector<std::string>> commands = {player("tcp", url(late_stream), 3),
                                                    player("udp", url(late_stream), 3)};
  std::vector<run_result> results;
  log_watch log;
  std::thread players([&] { results = run_all(commands, 40); });
  // The stream is fed only once both DESCRIBEs are known to wait.
  const bool both_waited = log.wait_for(
      "rtsp: stream " + std::to_string(late_stream) + " has no description yet, DESCRIBE waits", 2, 30000);
  rtp_replayer late;
  late.add(late_stream, h264);
  late.add(late_stream, aac);
  late.start();
  players.join();
  EXPECT_TRUE(both_waited) << log.text();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].rc, 0) << commands[i][7] << "\n" << results[i].out;
    EXPECT_GE(decoded_frames(results[i].out), 40) << commands[i][7] << "\n" << results[i].out;
  }
}

// A stream whose description never comes: after the wait the player is told
// to come back, and the connection goes on answering.
TEST_F(rtsp_play, describe_without_a_description_ends_in_503_with_retry_after) {
  const int silent_stream = 8;
  raw_rtsp_client client;
  ASSERT_TRUE(client.connect_to(port));
  std::string reply = client.ask("DESCRIBE " + url(silent_stream) + " RTSP/1.0\r\nCSeq: 4\r\n\r\n", 30000);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "RTSP/1.0 503 Service Unavailable") << reply;
  EXPECT_NE(reply.find("\r\nCSeq: 4\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nRetry-After: "), std::string::npos) << reply;
  EXPECT_EQ(reply.find("m="), std::string::npos) << reply;
  reply = client.ask("OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "RTSP/1.0 200 OK") << reply;
}

TEST_F(rtsp_play, multicast_client_gets_the_group_from_setup) {
  // Multicast only inside a private network namespace: the test runs itself
  // again in one, where only this case does the work.
  if (std::getenv("ENCODERD_RTSP_NETNS") == nullptr) {
    if (!have_program("unshare")) GTEST_SKIP() << "unshare is not installed";
    const std::string self = this_program();
    ASSERT_FALSE(self.empty());
    std::string script = std::string("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo && "
                                     "ENCODERD_RTSP_NETNS=1 exec '") +
                         self + "' --gtest_filter=rtsp_play.multicast_client_gets_the_group_from_setup";
    std::string out;
    int rc = run_and_capture({"unshare", "-rn", "sh", "-c", script}, out, 60);
    if (out.find("unshare failed") != std::string::npos || out.find("Operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "no private network namespace here: " << out;
    }
    EXPECT_EQ(rc, 0) << out;
    return;
  }
  std::string out;
  int rc = run_and_capture(player("udp_multicast", url(multicast_stream), 2), out, 30);
  // Multicast is sent from the group's first packet on, without the key-frame
  // wait of unicast clients, so the decoder may complain until the first key
  // picture; it must then decode the rest.
  EXPECT_EQ(rc, 0) << out;
  EXPECT_GE(decoded_frames(out), 25) << out;

  // A stream sent to each client alone has no group to give: the player is
  // told so at SETUP instead of being named a group nothing reaches.
  out.clear();
  rc = run_and_capture(player("udp_multicast", url(h264_stream), 2), out, 30);
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(out.find("461 Unsupported Transport"), std::string::npos) << out;
  EXPECT_LT(decoded_frames(out), 1) << out;
}

}  // namespace
