// SAP announcements: the session description of each multicast output, the
// SAP header around it, and what a tick sends (to a loopback receiver here;
// the real group is used inside a private network namespace only).
#include "device/lan/sap_announcer.h"
#include "tests/device_lan/lan_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Checks the announcement builders against fixed texts and bytes, then lets a sap_sender tick
// towards a loopback socket and reads what arrives. The fixture switches multicast off for all
// streams, and enable() turns on just those a test needs. An identifier is the base plus the
// stream index, which links both halves: base 100 and stream 2 give 102.
class lan_sap : public lan_fixture {
 protected:
  void SetUp() override {
    lan_fixture::SetUp();
    set_text(box_cfg().ip, "192.168.1.20");
    box_cfg().dhcp_enable = 0;
    box_cfg().sap_enable = 1;
    for (stream_config& s : group_cfg().streams) s.multicast_enable = 0;
  }
  void enable(int stream, const std::string& ip, uint32_t port, const std::string& name) {
    stream_config& s = group_cfg().streams[stream];
    s.multicast_enable = 1;
    set_text(s.multicast_ip, ip);
    s.multicast_port = port;
    set_text(s.sap_name, name);
  }
};

// The part shared by all output modes, for base 100 and stream 3, hence 103. In the last two lines
// only the first dot of the box address turns into an underscore.
const char* const sdp_head =
    "v=0\r\n"
    "o=Encoder 103 1 IN IP4 encoder.invalid\r\n"
    "s=Hall camera\r\n"
    "u=http://encoder.invalid/\r\n"
    "c=IN IP4 239.1.2.3/255\r\n"
    "t=0 0\r\n"
    "a=tool:Encoder 1.46\r\n"
    "a=type:broadcast\r\n"
    "a=charset:UTF-8\r\n"
    "a=cat:192_168.1.20\r\n"
    "a=x-plgroup:192_168.1.20\r\n";

TEST_F(lan_sap, session_description_follows_the_output_mode) {
  enable(3, "239.1.2.3", 5004, "Hall camera");
  struct mode_case {
    uint32_t rtp_multicast;
    const char* media;
  };
  const mode_case cases[] = {
      {0, "m=video 5004 udp mpeg\r\n"},
      {1, "m=video 5004 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n"},
      {2, ""},  // no media line, still announced
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.rtp_multicast);
    box_cfg().rtp_multicast = c.rtp_multicast;
    EXPECT_EQ(build_sap_sdp(100, 0, 3), std::string(sdp_head) + c.media);
    // The header takes 24 bytes: 8 of fixed fields and the source address, 15 of "application/sdp"
    // and its closing zero. The description follows without a zero of its own.
    EXPECT_EQ(build_sap_packet(100, 0, 3).size(), build_sap_sdp(100, 0, 3).size() + 24);
  }
}

TEST_F(lan_sap, stream_without_multicast_output_has_no_announcement) {
  enable(1, "239.1.2.3", 5004, "one");
  // Address, port and name stay filled in, so the flag alone must suppress the announcement.
  group_cfg().streams[1].multicast_enable = 0;
  EXPECT_EQ(build_sap_sdp(100, 0, 1), "");
  EXPECT_EQ(build_sap_packet(100, 0, 1).size(), 0u);
}

TEST_F(lan_sap, packet_header_carries_identifier_source_and_payload_type) {
  enable(2, "239.1.2.3", 5004, "two");
  varn::shared_buffer p = build_sap_packet(298, 0, 2);  // identifier 300
  ASSERT_GT(p.size(), 24u);
  // 300 is 0x012C and is sent low byte first, as 2C 01. The source address after it keeps its
  // usual order, 192 first.
  const uint8_t head[24] = {0x20, 0x00, 0x2C, 0x01, 192, 168, 1,   20,  'a', 'p', 'p', 'l',
                            'i',  'c',  'a',  't',  'i', 'o', 'n', '/', 's', 'd', 'p', 0};
  EXPECT_EQ(std::vector<uint8_t>(p.data(), p.data() + 24), std::vector<uint8_t>(head, head + 24));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()) + 24, p.size() - 24), build_sap_sdp(298, 0, 2));
  EXPECT_NE(build_sap_sdp(298, 0, 2).find("o=Encoder 300 1 "), std::string::npos);
}

// A UDP socket on 127.0.0.1 that the test sender announces to.
struct loopback_receiver {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int port = 0;
  // Binding to port 0 lets the system pick a free port, and getsockname then tells which one, so
  // parallel runs do not collide.
  loopback_receiver() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~loopback_receiver() { ::close(fd); }
  // Every datagram that arrives within wait_ms of the last one.
  std::vector<std::string> drain(int wait_ms = 300) {
    std::vector<std::string> got;
    pollfd p{fd, POLLIN, 0};
    // The wait starts over after each datagram, so a call ends only after wait_ms of silence and
    // costs at least that long.
    while (::poll(&p, 1, wait_ms) > 0) {
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, size_t(n));
    }
    return got;
  }
};

// The casts keep a byte of 0x80 or more from being sign-extended where char is signed, which would
// spoil the combined number.
int message_id(const std::string& d) { return uint8_t(d[2]) | uint8_t(d[3]) << 8; }

TEST_F(lan_sap, each_tick_sends_one_datagram_per_announced_stream_with_a_new_identifier_per_rebuild) {
  loopback_receiver rx;
  enable(2, "239.1.2.3", 5004, "two");
  sap_sender sender("127.0.0.1", rx.port);

  sender.tick();  // first rebuild: base 100
  auto got = rx.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(message_id(got[0]), 102);
  EXPECT_EQ(got[0].substr(24), build_sap_sdp(100, 0, 2));

  sender.tick();  // no new cycle: the same announcement again
  got = rx.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(message_id(got[0]), 102);

  enable(5, "239.1.2.5", 5006, "five");
  // Without this request the next tick would repeat the stored announcement and leave out stream
  // 5.
  sender.request_rebuild();  // a new encoding cycle: base 109
  sender.tick();
  got = rx.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(message_id(got[0]), 111);
  EXPECT_EQ(message_id(got[1]), 114);
  EXPECT_NE(got[1].find("c=IN IP4 239.1.2.5/255\r\n"), std::string::npos);
  // Each rebuild moves the base on by 9: 100, 109, 118. The value read here belongs to the next
  // rebuild, while the datagrams just received used 109, giving 111 and 114.
  EXPECT_EQ(sender.message_id_base(), 118);
}

TEST_F(lan_sap, nothing_to_announce_opens_no_socket) {
  loopback_receiver rx;
  sap_sender sender("127.0.0.1", rx.port);
  sender.tick();
  sender.tick();
  // The socket is opened only when there is something to send, so even after two ticks there is no
  // descriptor.
  EXPECT_EQ(sender.socket_fd(), -1);
  EXPECT_TRUE(rx.drain(100).empty());
}

}  // namespace
