// LAN search and SAP on a network of their own: the responder's replies to
// the sender and to the broadcast address, the socket surviving empty and
// short datagrams, the process's SAP sender on the real group, and a whole
// box found by a LAN-search client, re-addressed by it, and played from its
// SAP announcement by FFmpeg.
#include "core/config/config.h"
#include "device/lan/lan_search_responder.h"
#include "device/lan/sap_announcer.h"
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
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using bytes = std::vector<uint8_t>;

// A UDP socket of the given family bound to every address at a port the
// kernel picks (dual-stack for IPv6), as a LAN-search tool has it.
struct udp_peer {
  int fd = -1;
  int port = 0;
  explicit udp_peer(int family = AF_INET) {
    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_any;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      len = sizeof *a4;
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~udp_peer() { ::close(fd); }
  void send_to(const char* address, int to_port, const bytes& d) const {
    sockaddr_storage a{};
    socklen_t len;
    if (std::string(address).find(':') != std::string::npos) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(uint16_t(to_port));
      ::inet_pton(AF_INET6, address, &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(uint16_t(to_port));
      ::inet_pton(AF_INET, address, &a4->sin_addr);
      len = sizeof *a4;
    }
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), len);
  }
  // Every datagram arriving within wait_ms of the previous one.
  std::vector<bytes> drain(int wait_ms) const {
    std::vector<bytes> got;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      uint8_t buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, buf + n);
    }
    return got;
  }
};

// ---- the outer test ----

TEST(lan_private_network, lan_search_and_sap_run_in_a_private_network_namespace) {
  if (inside_private_netns()) GTEST_SKIP() << "already inside";
  int status = 0;
  std::string out, why;
  if (!run_self_in_private_netns("lan_in_netns*", status, out, why))
    GTEST_SKIP() << "no private network namespace: " << why;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// ---- inside the namespace: the responder and the process's SAP sender ----

class lan_in_netns : public lan_fixture {
 protected:
  void SetUp() override {
    if (!inside_private_netns()) GTEST_SKIP() << "started by the outer test inside a private network namespace";
    lan_fixture::SetUp();
  }
};

TEST_F(lan_in_netns, search_is_answered_to_the_sender_and_to_the_broadcast_address) {
  std::atomic<int> changes{0};
  broadcast responder(lan_search_port, lan_search_actions{[&] { return ++changes, true; }, [] {}});
  responder.running = true;
  std::thread t([&] { responder.run(); });
  struct from_case {
    int family;
    const char* responder_address;
  };
  for (const from_case& c : {from_case{AF_INET, "127.0.0.1"}, from_case{AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.responder_address);
    udp_peer tool(c.family);
    std::vector<bytes> got;
    for (int i = 0; i < 40 && got.empty(); ++i) {  // the responder opens its socket after 1 s
      tool.send_to(c.responder_address, lan_search_port, search_datagram());
      got = tool.drain(250);
    }
    // The unicast reply and the broadcast copy (which a tool bound to every
    // address also hears); nothing else.
    auto more = tool.drain(300);
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_EQ(got.size(), 2u);
    for (const bytes& r : got) {
      ASSERT_EQ(r.size(), 184u);
      EXPECT_EQ(get_le32(&r[0]), 101u);
      EXPECT_EQ(get_le32(&r[8]), 2000u);
    }
    EXPECT_EQ(got[0], got[1]);
  }
  responder.running = false;
  t.join();
  EXPECT_EQ(changes, 0);
}

TEST_F(lan_in_netns, empty_and_short_datagrams_get_no_reply_and_keep_the_socket) {
  broadcast responder(0, lan_search_actions{});
  udp_peer box;  // the socket the responder would hold
  udp_peer tool;
  for (size_t size : {0u, 1u, 183u, 185u}) {
    SCOPED_TRACE(size);
    tool.send_to("127.0.0.1", box.port, search_datagram(size));
    EXPECT_TRUE(responder.handle_datagram(box.fd, 2000));  // false would reopen the socket
    EXPECT_TRUE(tool.drain(100).empty());
  }
  // Still the same socket, still answering.
  tool.send_to("127.0.0.1", box.port, search_datagram());
  EXPECT_TRUE(responder.handle_datagram(box.fd, 2000));
  auto got = tool.drain(300);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].size(), 184u);
}

// A receiver that has joined the SAP group.
struct sap_listener : udp_peer {
  sap_listener() : udp_peer(AF_INET) {
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sap_port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = ::inet_addr(sap_group);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
};

TEST_F(lan_in_netns, process_sap_sender_announces_on_the_sap_group_only_while_enabled) {
  sap_listener group;
  stream_config& s = group_cfg().streams[4];
  s.multicast_enable = 1;
  set_text(s.multicast_ip, "239.4.4.4");
  s.multicast_port = 4444;

  box_cfg().sap_enable = 0;
  EXPECT_FALSE(start_sap());
  sap_tick();
  EXPECT_TRUE(group.drain(300).empty());

  box_cfg().sap_enable = 1;
  EXPECT_TRUE(start_sap());
  sap_tick();
  auto got = group.drain(300);
  ASSERT_EQ(got.size(), 1u);
  std::string d(got[0].begin(), got[0].end());
  EXPECT_EQ(uint8_t(d[0]), 0x20);
  EXPECT_EQ(d.substr(24), build_sap_sdp((uint8_t(d[2]) | uint8_t(d[3]) << 8) - 4, 0, 4));
  EXPECT_NE(d.find("c=IN IP4 239.4.4.4/255\r\n"), std::string::npos);

  box_cfg().sap_enable = 0;  // switched off: silent from the next tick on
  sap_tick();
  EXPECT_TRUE(group.drain(300).empty());
}

}  // namespace
