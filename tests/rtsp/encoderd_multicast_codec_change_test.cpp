// The whole process in host mode sending stream 0 by multicast, inside a
// private network namespace whose loopback carries the group: players that
// read the group while its codec is changed through the web API. The group
// gets a goodbye from the old source before any packet of the new one, the
// players' RTSP connections end, ffmpeg ends without being fed the new codec
// under the old description, and a player that comes afterwards is described
// the new codec and decodes it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/file_util.h"
#include "tests/rtsp/player_signs.h"
#include "tests/rtsp/raw_rtsp_client.h"
#include "tests/support/host_fixture.h"
#include "tests/support/private_netns.h"
#include "tests/support/process.h"

namespace {

using std::chrono::steady_clock;

const char inside_netns_env[] = "ENCODERD_MULTICAST_NETNS";
const char group[] = "239.7.7.7";
constexpr int video_port = 5400;  // RTP; RTCP on the next port

// A socket that joins the group on one port beside whoever else reads it.
int join(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, group, &a.sin_addr);
  ip_mreq m{};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string receive(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return {};
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool holds_goodbye(const std::string& p, std::string& from) {
  for (size_t at = 0; at + 8 <= p.size();) {
    if (uint8_t(p[at + 1]) == 203) {
      from = p.substr(at + 4, 4);
      return true;
    }
    at += (size_t(uint8_t(p[at + 2]) << 8 | uint8_t(p[at + 3])) + 1) * 4;
  }
  return false;
}

// An RTSP client of the test's own that reads the group's video RTP and RTCP
// ports as they come.
struct group_player : raw_rtsp_client {
  int rtp = -1, rtcp = -1;
  std::string source;  // SSRC of the RTP packets read so far
  std::string description;

  bool play(int rtsp_port, const std::string& url) {
    rtp = join(video_port);
    rtcp = join(video_port + 1);
    if (rtp < 0 || rtcp < 0 || !connect_to(rtsp_port)) return false;
    const int reply_ms = 20000;
    description = ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", reply_ms);
    if (description.find(" 200 ") == std::string::npos) return false;
    std::string setup = ask("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;multicast\r\n\r\n",
                            reply_ms);
    size_t at = setup.find("Session: ");
    if (at == std::string::npos) return false;
    std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    return ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n", reply_ms).find(" 200 ") !=
           std::string::npos;
  }
  bool wait_for_rtp(int seconds) {
    auto until = steady_clock::now() + std::chrono::seconds(seconds);
    while (source.empty() && steady_clock::now() < until) {
      std::string p = receive(rtp, 100);
      if (p.size() >= 12) source = p.substr(8, 4);
    }
    return !source.empty();
  }
  // True when the box closed the RTSP connection within seconds.
  bool closed_within(int seconds) { return peer_closed_within(fd, seconds); }
  ~group_player() {
    for (int f : {rtp, rtcp})
      if (f >= 0) close(f);
  }
};

class encoderd_multicast_codec_change : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv(inside_netns_env)) GTEST_SKIP() << "run by the outer test inside a private network namespace";
    root_ = make_temp_dir("encoderd_multicast");
    http_ = free_tcp_port();
    rtsp_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    ASSERT_TRUE(write_whole_file(root_ + "/box/box.ini",
                                 "p_http_port:" + std::to_string(http_) + "\r\nhttp_port:" +
                                     std::to_string(free_tcp_port()) + "\r\nrtsp_port:" + std::to_string(rtsp_) +
                                     "\r\nhttps_enable:0\r\nhtml_username:admin\r\nhtml_password:pw\r\n"
                                     "g0_s0_venc_codec:96\r\ng0_s0_venc_width_height_same_as_input:0\r\n"
                                     "g0_s0_venc_prefer_width:640\r\ng0_s0_venc_prefer_height:360\r\n"
                                     "g0_s0_venc_gop:25\r\ng0_s0_rtsp_enable:2\r\ng0_s0_rtsp_multicast_ip:" +
                                     std::string(group) + "\r\ng0_s0_rtsp_multicast_port:" +
                                     std::to_string(video_port) + "\r\n"));
    ASSERT_TRUE(encoderd_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-w", "0"},
                                {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
    ASSERT_TRUE(encoderd_.wait_for_output("--enc-raw-yuv 0", 60000)) << encoderd_.output();
  }
  void TearDown() override {
    if (root_.empty()) return;
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << encoderd_.output_for_a_failure();
    encoderd_.stop();
    if (!HasFailure()) remove_box_root(root_);
  }

  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0"; }

  std::string set_codec(const std::string& value) {
    std::string out;
    run_and_capture({"curl", "-s", "-S", "--max-time", "20", "-u", "admin:pw",
                     "http://127.0.0.1:" + std::to_string(http_) + "/set_output?output=0&venc_codec=" + value},
                    out, 30);
    return out;
  }

  std::string root_;
  int http_ = 0;
  int rtsp_ = 0;
  child_process encoderd_;
};

TEST_F(encoderd_multicast_codec_change, the_group_hears_goodbye_and_its_players_end) {
  child_process ffmpeg;
  ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport",
                            "udp_multicast", "-i", url(), "-an", "-f", "null", "-"},
                           {}, root_ + "/ffmpeg.out"));
  group_player own;
  ASSERT_TRUE(own.play(rtsp_, url()));
  EXPECT_NE(own.description.find("H264/90000"), std::string::npos) << own.description;
  ASSERT_TRUE(own.wait_for_rtp(60));
  ASSERT_TRUE(ffmpeg.wait_for([&] { return decoded_frames(ffmpeg.output()) >= 10; }, 60)) << ffmpeg.output();

  ASSERT_EQ(set_codec("265"), "succeed");
  // Every RTP packet of another source finds the old source's goodbye already
  // on the group's RTCP port.
  bool goodbye = false;
  std::string new_source;
  for (auto until = steady_clock::now() + std::chrono::seconds(60); steady_clock::now() < until && !goodbye;) {
    std::string p = receive(own.rtp, 100);
    for (std::string c = receive(own.rtcp, 0); !c.empty() && !goodbye; c = receive(own.rtcp, 0)) {
      std::string from;
      if (holds_goodbye(c, from)) {
        EXPECT_EQ(from, own.source) << "the goodbye comes from the source the players had";
        goodbye = true;
      }
    }
    if (p.size() >= 12 && p.substr(8, 4) != own.source && !goodbye) {
      new_source = p.substr(8, 4);
      break;
    }
  }
  EXPECT_TRUE(goodbye) << "the group is told its source has gone";
  EXPECT_TRUE(new_source.empty()) << "a packet of the new source came before the goodbye";
  EXPECT_TRUE(own.closed_within(10)) << "and the RTSP connection of a player described the old codec ends";
  // ffmpeg ends by itself, not fed what it cannot decode.
  EXPECT_TRUE(ffmpeg.wait_for([&] { return !ffmpeg.running(); }, 60)) << ffmpeg.output();
  std::string out = ffmpeg.output();
  for (const char* sign : wrong_codec_signs) EXPECT_EQ(out.find(sign), std::string::npos) << out;
  EXPECT_TRUE(ffmpeg.ended && WIFEXITED(ffmpeg.end_status) && WEXITSTATUS(ffmpeg.end_status) == 0)
      << "status " << ffmpeg.end_status << "\n" << out;

  // A new player is described the new codec and decodes it from the group.
  out.clear();
  bool described = false;
  for (auto until = steady_clock::now() + std::chrono::seconds(60); steady_clock::now() < until && !described;) {
    raw_rtsp_client c;
    ASSERT_TRUE(c.connect_to(rtsp_));
    described = c.ask("DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 20000).find("H265/90000") !=
                std::string::npos;
    if (!described) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(described);
  int rc = run_and_capture({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport",
                            "udp_multicast", "-i", url(), "-an", "-t", "3", "-f", "null", "-"},
                           out, 60);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_GE(decoded_frames(out), 25) << out;
  for (const char* sign : wrong_codec_signs) EXPECT_EQ(out.find(sign), std::string::npos) << out;
}

TEST(encoderd_multicast_netns, codec_change_on_a_multicast_group) {
  if (getenv(inside_netns_env)) GTEST_SKIP() << "already inside";
  run_in_private_netns("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo", inside_netns_env,
                       "encoderd_multicast_codec_change.*", 400);
}

}  // namespace
