// A whole box in host mode on a private network: a LAN-search tool finds it
// by broadcast, a set-address command with a bad netmask changes nothing, a
// sound one is saved and applied by the reboot and the wired bring-up (both
// journaled, the machine untouched), and FFmpeg's SAP demuxer plays the
// multicast output the box announces.
#include "core/file_util.h"
#include "tests/device_lan/lan_fixture.h"
#include "tests/device_lan/netns_util.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using bytes = std::vector<uint8_t>;

// A LAN-search tool: broadcasts to port 34462 and listens on every address.
struct search_tool {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  search_tool() {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~search_tool() { ::close(fd); }
  void broadcast(const bytes& d) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(34462);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Searches until a box answers (the limit only ends a run gone wrong);
  // returns the first reply, and reads away its broadcast copy.
  bytes search(int attempts = 120) const {
    for (int i = 0; i < attempts; ++i) {
      broadcast(search_datagram());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 250) > 0) {
        uint8_t buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) continue;
        bytes reply(buf, buf + n);
        while (::poll(&p, 1, 200) > 0 && ::recv(fd, buf, sizeof buf, 0) >= 0) {
        }
        return reply;
      }
    }
    return {};
  }
};

// Waits until a datagram arrives on the group's port: the box is through its
// first encoding cycles and its output flows (the limit only ends a run gone
// wrong). Peers that time out on a silent input are started after this.
bool multicast_flows(const char* group, int port, int seconds = 90) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = ::inet_addr(group);
  ip_mreq m{};
  m.imr_multiaddr.s_addr = ::inet_addr(group);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  pollfd p{fd, POLLIN, 0};
  ok = ok && ::poll(&p, 1, seconds * 1000) > 0;
  ::close(fd);
  return ok;
}

class lan_in_netns_box : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside_private_netns()) GTEST_SKIP() << "started by the outer test inside a private network namespace";
    root_ = make_temp_dir("lan-box");
  }
  void TearDown() override {
    if (!root_.empty() && !HasFailure()) remove_box_root(root_);
  }
  std::string file(const std::string& box_path) const { return read_whole_file(root_ + box_path); }
  bool wait_for_text(const std::string& box_path, const std::string& text, int seconds = 40) const {
    for (int i = 0; i < seconds * 10; ++i) {
      if (file(box_path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string root_;
};

TEST_F(lan_in_netns_box, lan_search_finds_and_readdresses_the_box_and_ffprobe_plays_its_sap_announcement) {
  ::mkdir((root_ + "/box").c_str(), 0755);
  const int http_port = free_tcp_port(), rtsp_port = free_tcp_port();
  std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << free_tcp_port() << "\nhttp_port:" << http_port
                                        << "\nrtsp_port:" << rtsp_port << "\nhttps_port:" << free_tcp_port()
                                        << "\nip:192.168.5.10\nnetmask:255.255.255.0\ngateway:192.168.5.1\n"
                                           "hostname:Studio-B\nsap_enable:1\nrtp_multicast:1\n"
                                           "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\n"
                                           "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n"
                                           "g0_s0_multicast_enable:1\ng0_s0_multicast_ip:239.5.5.5\n"
                                           "g0_s0_multicast_port:5004\ng0_s0_sap_name:Studio B main\n";
  child_process box;
  ASSERT_TRUE(box.start(
      {ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-s", std::to_string(free_tcp_port()), "-w", "0"},
      {"ENCODERD_ROOT=" + root_}, root_ + ".out"));

  // Found by broadcast: the reply tells what box.ini holds.
  search_tool tool;
  bytes me = tool.search();
  ASSERT_EQ(me.size(), 184u) << box.output();
  std::string ini = file("/box/box.ini");
  EXPECT_EQ(get_le32(&me[0]), 101u);
  EXPECT_EQ(get_le32(&me[12]), quad(192, 168, 5, 10));
  EXPECT_EQ(get_le32(&me[16]), quad(255, 255, 255, 0));
  EXPECT_EQ(get_le32(&me[20]), quad(192, 168, 5, 1));
  EXPECT_EQ(get_le32(&me[36]), uint32_t(http_port));
  EXPECT_EQ(get_le32(&me[40]), uint32_t(rtsp_port));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&me[56])), ini_value(ini, "hostname"));
  uint8_t mac[6];
  ASSERT_TRUE(parse_mac_bytes(ini_value(ini, "mac"), mac)) << ini_value(ini, "mac");
  EXPECT_EQ(bytes(me.begin() + 44, me.begin() + 50), bytes(mac, mac + 6));

  // FFmpeg learns the stream from the announcement alone and decodes it.
  ASSERT_TRUE(multicast_flows("239.5.5.5", 5004)) << box.output();
  // A box still between its first encoding cycles stalls its output for a
  // while; the player is started again then.
  std::string probed;
  int rc = -1;
  for (int attempt = 0; attempt < 3 && (rc != 0 || probed.find("nb_read_frames=") == std::string::npos); ++attempt) {
    probed.clear();
    rc = run_and_capture(
        {"ffprobe", "-v", "error", "-select_streams", "v", "-count_frames", "-read_intervals", "%+4", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", "-i", "sap://224.2.127.254"},
        probed, 90);
  }
  EXPECT_EQ(rc, 0) << probed;
  EXPECT_NE(probed.find("codec_name=h264\n"), std::string::npos) << probed;
  EXPECT_NE(probed.find("width=640\nheight=360\n"), std::string::npos) << probed;
  size_t at = probed.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos) << probed;
  EXPECT_GE(std::atoi(probed.c_str() + at + 15), 30) << probed;

  // A bad netmask: refused. The search after it is answered only once the
  // responder has handled the command, so the box has had its chance.
  bytes bad = set_address_datagram(me.data(), quad(10, 20, 30, 40), quad(255, 0, 255, 0), 0);
  tool.broadcast(bad);
  ASSERT_EQ(tool.search().size(), 184u);
  EXPECT_EQ(ini_value(file("/box/box.ini"), "ip"), "192.168.5.10");
  EXPECT_EQ(file("/commands.log").find("reboot"), std::string::npos);

  // A sound one: saved, the box reboots and its wired bring-up sets the new
  // address, all on the journal. The reboot waits until the box has been up
  // for a minute.
  bytes good = set_address_datagram(me.data(), quad(10, 20, 30, 40), quad(255, 255, 0, 0), quad(10, 20, 0, 1));
  tool.broadcast(good);
  ASSERT_TRUE(wait_for_text("/commands.log", "reboot -d 2 &\n", 100)) << file("/commands.log");
  ini = file("/box/box.ini");
  EXPECT_EQ(ini_value(ini, "ip"), "10.20.30.40");
  EXPECT_EQ(ini_value(ini, "netmask"), "255.255.0.0");
  EXPECT_EQ(ini_value(ini, "gateway"), "10.20.0.1");
  EXPECT_TRUE(wait_for_text("/commands.log", "ifconfig eth0 10.20.30.40 netmask 255.255.0.0\n"))
      << file("/commands.log");
  EXPECT_TRUE(wait_for_text("/commands.log", "route add default gw 10.20.0.1 dev eth0\n")) << file("/commands.log");

  // The box that came back answers with its new address.
  bytes after;
  for (int i = 0; i < 40 && (after.size() != 184 || get_le32(&after[12]) != quad(10, 20, 30, 40)); ++i)
    after = tool.search();
  ASSERT_EQ(after.size(), 184u);
  EXPECT_EQ(get_le32(&after[12]), quad(10, 20, 30, 40));
  box.stop();
}

// The default plain-UDP output is announced as "udp mpeg", which FFmpeg's
// SDP reader does not take; a receiver that does (VLC's) joins the group and
// port of the announcement, as the probe here does.
TEST_F(lan_in_netns_box, plain_udp_announcement_names_the_group_and_port_that_carry_the_programme) {
  ::mkdir((root_ + "/box").c_str(), 0755);
  std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << free_tcp_port() << "\nhttp_port:" << free_tcp_port()
                                        << "\nrtsp_port:" << free_tcp_port() << "\nhttps_port:" << free_tcp_port()
                                        << "\nip:192.168.5.10\nsap_enable:1\nrtp_multicast:0\n"
                                           "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\n"
                                           "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n"
                                           "g0_s0_multicast_enable:1\ng0_s0_multicast_ip:239.6.6.6\n"
                                           "g0_s0_multicast_port:6006\ng0_s0_sap_name:Plain\n";
  int group = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9875);
  ASSERT_EQ(::bind(group, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ip_mreq m{};
  m.imr_multiaddr.s_addr = ::inet_addr("224.2.127.254");
  ASSERT_EQ(::setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);

  child_process box;
  ASSERT_TRUE(box.start(
      {ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-s", std::to_string(free_tcp_port()), "-w", "0"},
      {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
  std::string d;
  pollfd p{group, POLLIN, 0};
  if (::poll(&p, 1, 60000) > 0) {
    char buf[4096];
    ssize_t n = ::recv(group, buf, sizeof buf, 0);
    if (n > 0) d.assign(buf, size_t(n));
  }
  ::close(group);
  ASSERT_GT(d.size(), 24u) << box.output();
  EXPECT_EQ(bytes(d.begin(), d.begin() + 8), (bytes{0x20, 0, 100, 0, 192, 168, 5, 10}));
  EXPECT_EQ(d.substr(8, 16), std::string("application/sdp\0", 16));
  std::string sdp = d.substr(24);
  EXPECT_NE(sdp.find("\r\ns=Plain\r\n"), std::string::npos) << sdp;
  size_t c = sdp.find("c=IN IP4 "), media = sdp.find("m=video ");
  ASSERT_NE(c, std::string::npos) << sdp;
  ASSERT_NE(media, std::string::npos) << sdp;
  std::string address = sdp.substr(c + 9, sdp.find('/', c) - c - 9);
  std::string port = sdp.substr(media + 8, sdp.find(' ', media + 8) - media - 8);
  EXPECT_EQ(sdp.substr(sdp.find(' ', media + 8)), " udp mpeg\r\n");

  ASSERT_TRUE(multicast_flows(address.c_str(), std::atoi(port.c_str()))) << box.output();
  std::string probed;
  int rc = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v", "-count_frames", "-read_intervals", "%+3",
                            "-show_entries", "stream=codec_name,nb_read_frames", "-of", "default=nw=1", "-i",
                            "udp://" + address + ":" + port + "?timeout=20000000"},
                           probed, 90);
  EXPECT_EQ(rc, 0) << probed;
  EXPECT_NE(probed.find("codec_name=h264\n"), std::string::npos) << address << ":" << port << "\n" << probed;
  size_t at = probed.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos) << probed;
  EXPECT_GE(std::atoi(probed.c_str() + at + 15), 20) << probed;
  box.stop();
}

}  // namespace
