// WS-Discovery inside a private network namespace: a whole encoderd joined to
// the group answers Probes (raw sockets, the onvif and node-onvif npm clients)
// and stays silent for everything else.
#include "core/file_util.h"
#include "tests/onvif/onvif_peer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/private_netns.h"
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

const char inside_env[] = "ENCODERD_ONVIF_TEST_IN_NETNS";

std::string probe_text(const std::string& message_id) {
  return "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:dn=\"http://www.onvif.org/ver10/network/"
         "wsdl\"><Header><wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">" +
         message_id +
         "</wsa:MessageID><wsa:To xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">urn:schemas-"
         "xmlsoap-org:ws:2005:04:discovery</wsa:To><wsa:Action xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/"
         "addressing\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></Header><Body><Probe "
         "xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><Types>dn:NetworkVideoTransmitter</Types><Scopes "
         "/></Probe></Body></Envelope>";
}

// Multicast leaves loopback from 127.0.0.1: without the hint its source
// would be 0.0.0.0, a sender on no subnet, whom the box does not answer.
const char lo_multicast[] = "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo src 127.0.0.1";

// A UDP socket of the prober, on an ephemeral port.
struct prober {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ~prober() { ::close(fd); }
  void send_to(const char* address, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3702);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Every datagram that arrives within wait_ms.
  std::vector<std::string> collect(int wait_ms) {
    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (true) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char buffer[8192];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) got.emplace_back(buffer, size_t(n));
    }
    return got;
  }
};

std::string between(const std::string& text, const std::string& open, const std::string& close) {
  size_t a = text.find(open);
  if (a == std::string::npos) return std::string();
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

TEST(discovery_inside, probes_are_answered_and_nothing_else) {
  if (!getenv(inside_env)) GTEST_SKIP() << "started by the outer test inside a private network namespace";
  std::string root = make_temp_dir("onvif-discovery");
  int http = free_tcp_port(), tls = free_tcp_port();
  std::filesystem::create_directories(root + "/box");
  std::string made;
  ASSERT_EQ(run_and_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=box", "-keyout", root + "/box/private.key", "-out", root + "/box/public.crt"},
                            made, 60),
            0)
      << made;
  write_whole_file(root + "/box/box.ini", "p_http_port:" + std::to_string(http) + "\r\nhttp_port:" +
                                              std::to_string(free_tcp_port()) + "\r\nrtsp_port:" +
                                              std::to_string(free_tcp_port()) + "\r\nhttps_enable:1\r\nhttps_port:" +
                                              std::to_string(free_tcp_port()) +
                                              "\r\ndhcp_enable:0\r\nip:127.0.0.1\r\nmac:00:11:22:AA:BB:CC\r\n");
  child_process encoderd;
  ASSERT_TRUE(encoderd.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-s", std::to_string(tls), "-w",
                              "0"},
                             {"ENCODERD_ROOT=" + root}, root + ".out"));
  ASSERT_TRUE(encoderd.wait_for_output("http:" + std::to_string(http), 30000)) << encoderd.output();

  // The responder binds within a second or two of start-up.
  prober p;
  std::vector<std::string> answers;
  for (int attempt = 0; attempt < 20 && answers.empty(); ++attempt) {
    p.send_to("239.255.255.250", probe_text("urn:uuid:1234-" + std::to_string(attempt)));
    answers = p.collect(500);
  }
  ASSERT_FALSE(answers.empty()) << encoderd.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.collect(500);  // late copies of the warm-up probes

  const std::string id = "urn:uuid:5c1e7d4a-0000-4000-8000-00000000beef";
  p.send_to("239.255.255.250", probe_text(id));
  answers = p.collect(1500);
  ASSERT_EQ(answers.size(), 3u) << "Wi-Fi is off: three copies of the wired answer";
  for (const std::string& a : answers) {
    EXPECT_EQ(between(a, "<wsa:RelatesTo>", "</wsa:RelatesTo>"), id) << a;
    std::string own = between(a, "<wsa:MessageID>", "</wsa:MessageID>");
    EXPECT_EQ(own.rfind("urn:uuid:", 0), 0u) << a;
    EXPECT_NE(own, id);
    // The plain and the TLS web port, each with its own scheme.
    EXPECT_EQ(between(a, "<wsdd:XAddrs>", "</wsdd:XAddrs>"),
              "http://127.0.0.1:" + std::to_string(http) + "/onvif/device_service https://127.0.0.1:" +
                  std::to_string(tls) + "/onvif/device_service");
    EXPECT_EQ(between(a, "<wsa:Address>", "</wsa:Address>"), "urn:uuid:99e68065-39b6-cd88-b8ea-001122aabbcc");
  }

  // Answers, announcements and bare ids get nothing back, by group or unicast.
  for (const std::string& quiet : {answers[0], std::string("<x>uuid:77</x>"),
                                   probe_text(id).replace(probe_text(id).find("<Probe "), 7, "<Hello ")}) {
    p.send_to("239.255.255.250", quiet);
    p.send_to("127.0.0.1", quiet);
    EXPECT_TRUE(p.collect(2500).empty()) << quiet;
  }

  // The onvif client's own discovery finds the box and its device service.
  std::string out = run_onvif_client("127.0.0.1", http, "", "", {"discover"});
  std::string found = client_step_line(out, "discover");
  EXPECT_NE(found.find("urn:uuid:99e68065-39b6-cd88-b8ea-001122aabbcc"), std::string::npos) << out;
  EXPECT_NE(found.find("http://127.0.0.1:" + std::to_string(http) + "/onvif/device_service"), std::string::npos)
      << out;
  // And node-onvif's.
  std::string node = run_node_onvif_client("http://127.0.0.1:" + std::to_string(http) + "/onvif/device_service", "",
                                           "", {"discover"});
  std::string node_found = client_step_line(node, "discover");
  EXPECT_NE(node_found.find("urn:uuid:99e68065-39b6-cd88-b8ea-001122aabbcc"), std::string::npos) << node;
  EXPECT_NE(node_found.find("\"http://127.0.0.1:" + std::to_string(http) + "/onvif/device_service\""),
            std::string::npos)
      << node;
  EXPECT_NE(node_found.find("\"https://127.0.0.1:" + std::to_string(tls) + "/onvif/device_service\""),
            std::string::npos)
      << node;
  if (HasFailure()) ADD_FAILURE() << encoderd.output().substr(0, 4000);
  encoderd.stop();
  remove_box_root(root);
}

TEST(discovery_netns, runs_in_a_private_network_namespace) {
  if (getenv(inside_env)) GTEST_SKIP() << "already inside";
  std::string why;
  ASSERT_TRUE(install_onvif_client(why)) << why;  // no network inside the namespace
  run_in_private_netns(lo_multicast, inside_env, "discovery_inside.*", 120);
}

// The responder answers only probers on the link a Probe came in on, once for
// a unicast Probe, and a limited number of times per second to one sender.
// Inside the namespace, 198.51.100.7 sits on a veth pair: a Probe from it to
// 127.0.0.1 comes in on loopback, off every subnet of loopback.
const char guard_env[] = "ENCODERD_ONVIF_GUARD_IN_NETNS";
const char off_link_source[] = "198.51.100.7";

// A prober whose datagrams leave from a given local address.
struct prober_from : prober {
  explicit prober_from(const char* source) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Answers to one Probe of id: every datagram that relates to it.
  size_t answers_to(const char* destination, const std::string& id, int wait_ms = 1500) {
    send_to(destination, probe_text(id));
    size_t n = 0;
    for (const std::string& a : collect(wait_ms)) n += between(a, "<wsa:RelatesTo>", "</wsa:RelatesTo>") == id;
    return n;
  }
  bool bound = false;
};

// Starts encoderd under root without TLS, at 127.0.0.1 with a fixed MAC;
// true once its web server listens on port http.
bool start_plain_box(child_process& encoderd, const std::string& root, int http) {
  std::filesystem::create_directories(root + "/box");
  write_whole_file(root + "/box/box.ini", "p_http_port:" + std::to_string(http) + "\r\nhttp_port:" +
                                              std::to_string(free_tcp_port()) + "\r\nrtsp_port:" +
                                              std::to_string(free_tcp_port()) +
                                              "\r\nhttps_enable:0\r\ndhcp_enable:0\r\nip:127.0.0.1\r\n"
                                              "mac:00:11:22:AA:BB:CC\r\n");
  return encoderd.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-w", "0"}, {"ENCODERD_ROOT=" + root},
                        root + ".out") &&
         encoderd.wait_for_output("http:" + std::to_string(http), 30000);
}

TEST(discovery_guard_inside, probes_are_answered_only_on_their_link_and_within_a_budget) {
  if (!getenv(guard_env)) GTEST_SKIP() << "started by the outer test inside a private network namespace";
  std::string root = make_temp_dir("onvif-discovery-guard");
  int http = free_tcp_port();
  child_process encoderd;
  ASSERT_TRUE(start_plain_box(encoderd, root, http)) << encoderd.output();
  {
    prober_from warm("127.0.0.1");
    size_t got = 0;
    for (int attempt = 0; attempt < 20 && got == 0; ++attempt)
      got = warm.answers_to("239.255.255.250", "urn:uuid:warm-" + std::to_string(attempt), 500);
    ASSERT_GT(got, 0u) << encoderd.output();
  }

  // One sender per case, so no case spends another's budget.
  struct probe_case {
    const char* what;
    const char* source;
    const char* destination;
    size_t answers;
  };
  const probe_case cases[] = {
      {"unicast from the link: one answer", "127.0.0.2", "127.0.0.1", 1},
      {"by group from the link: three copies", "127.0.0.3", "239.255.255.250", 3},
      {"unicast from off the link: nothing", off_link_source, "127.0.0.1", 0},
  };
  for (const probe_case& c : cases) {
    prober_from p(c.source);
    ASSERT_TRUE(p.bound) << c.source;
    EXPECT_EQ(p.answers_to(c.destination, std::string("urn:uuid:case-") + c.source), c.answers) << c.what;
  }

  // A flood from one sender draws a few answers, not one per Probe, and leaves
  // the next sender its own.
  prober_from flooder("127.0.0.4");
  ASSERT_TRUE(flooder.bound);
  for (int i = 0; i < 300; ++i) flooder.send_to("127.0.0.1", probe_text("urn:uuid:flood-" + std::to_string(i)));
  size_t drawn = flooder.collect(2000).size();
  EXPECT_GE(drawn, 1u);
  EXPECT_LE(drawn, 10u) << "answers drawn by 300 Probes";
  prober_from next("127.0.0.5");
  ASSERT_TRUE(next.bound);
  EXPECT_EQ(next.answers_to("127.0.0.1", "urn:uuid:after-the-flood"), 1u);

  // The onvif client's own discovery still finds the box.
  std::string out = run_onvif_client("127.0.0.1", http, "", "", {"discover"});
  const std::string xaddr = "http://127.0.0.1:" + std::to_string(http) + "/onvif/device_service";
  EXPECT_NE(client_step_line(out, "discover").find(xaddr), std::string::npos) << out;
  if (HasFailure()) ADD_FAILURE() << encoderd.output().substr(0, 4000);
  encoderd.stop();
  remove_box_root(root);
}

TEST(discovery_guard_netns, runs_in_a_private_network_namespace_with_an_off_link_address) {
  if (getenv(guard_env) || getenv(inside_env)) GTEST_SKIP() << "already inside";
  std::string why;
  ASSERT_TRUE(install_onvif_client(why)) << why;
  run_in_private_netns(std::string(lo_multicast) + " && ip link add guard0 type veth peer name guard1 && ip addr add " +
                           off_link_source + "/24 dev guard1 && ip link set guard0 up && ip link set guard1 up",
                       guard_env, "discovery_guard_inside.*", 120);
}

// Forged senders: every address of 127.0.0.0/8 is on loopback's subnet, so the
// box answers each of them, and a Probe that claims one brings its answer back
// to this socket, which takes every address on its port.
const char flood_env[] = "ENCODERD_ONVIF_FLOOD_IN_NETNS";

struct forger : prober {
  forger() {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // One unicast Probe to the box from source.
  bool send_from(uint32_t source, const std::string& id) {
    std::string text = probe_text(id);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3702);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iovec io{text.data(), text.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return ::sendmsg(fd, &m, 0) == ssize_t(text.size());
  }
  // Takes in what has arrived, waiting up to wait_ms for more: the answers
  // by the Probe id they relate to.
  void drain(int wait_ms) {
    for (const std::string& a : collect(wait_ms)) ++answers[between(a, "<wsa:RelatesTo>", "</wsa:RelatesTo>")];
  }
  // Answers to the Probes whose id begins with prefix.
  size_t answered(const std::string& prefix) const {
    size_t n = 0;
    for (auto i = answers.lower_bound(prefix); i != answers.end() && i->first.rfind(prefix, 0) == 0; ++i)
      n += i->second;
    return n;
  }
  // Waits until the box has read every Probe sent so far: it reads them in
  // order, so once a marker Probe is answered, all before it have been
  // answered or passed over. A marker may find the budget spent; the next,
  // half a second later, comes from a sender of its own.
  bool settle() {
    for (int attempt = 0; attempt < 120; ++attempt) {
      std::string id = "urn:uuid:marker-" + std::to_string(markers);
      send_from(0x7f030000 + ++markers, id);
      drain(500);
      if (answers.count(id)) return true;
    }
    return false;
  }
  std::map<std::string, size_t> answers;
  uint32_t markers = 0;
  bool bound = false;
};

// Whole seconds from start to now, rounded up.
int64_t seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() /
             1000 +
         1;
}

TEST(discovery_flood_inside, forged_senders_draw_a_bounded_number_of_answers) {
  if (!getenv(flood_env)) GTEST_SKIP() << "started by the outer test inside a private network namespace";
  std::string root = make_temp_dir("onvif-discovery-flood");
  int http = free_tcp_port();
  child_process encoderd;
  ASSERT_TRUE(start_plain_box(encoderd, root, http)) << encoderd.output();
  forger f;
  ASSERT_TRUE(f.bound);
  ASSERT_TRUE(f.settle()) << encoderd.output();  // the responder binds within a second or two of start-up
  // Every bucket full again.
  auto refill = [&f] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    f.drain(0);
  };
  refill();

  // A prober among 64 other senders that keep pushing it out of the box's
  // memory: it gets a burst of 5 and then one answer a second, no more.
  const uint32_t real = 0x7f000002;     // 127.0.0.2
  const uint32_t others = 0x7f010000;  // 127.1.0.1 to 127.1.0.64
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < 100; ++r) {
    ASSERT_TRUE(f.send_from(real, "urn:uuid:real-" + std::to_string(r)));
    for (uint32_t o = 1; o <= 64; ++o) f.send_from(others + o, "urn:uuid:other-" + std::to_string(o));
    f.drain(5);
  }
  ASSERT_TRUE(f.settle());
  size_t real_answers = f.answered("urn:uuid:real-");
  EXPECT_GE(real_answers, 1u);
  EXPECT_LE(real_answers, size_t(5 + seconds_since(start))) << "answers to 100 Probes of one prober";
  refill();

  // 2000 Probes, each from a sender of its own: at most 20 answers and then
  // 10 a second in all.
  start = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < 2000; ++n) {
    f.send_from(0x7f020000 + (n / 250) * 256 + n % 250 + 1, "urn:uuid:forged-" + std::to_string(n));
    if (n % 50 == 49) f.drain(1);
  }
  ASSERT_TRUE(f.settle());
  size_t forged = f.answered("urn:uuid:forged-");
  EXPECT_GE(forged, 1u);
  EXPECT_LE(forged, size_t(20 + 10 * seconds_since(start))) << "answers to 2000 forged senders";

  // Once the flood has passed, a prober is answered again.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.drain(0);
  ASSERT_TRUE(f.send_from(0x7f000003, "urn:uuid:after-the-flood"));
  f.drain(1500);
  EXPECT_EQ(f.answers["urn:uuid:after-the-flood"], 1u);
  if (HasFailure()) ADD_FAILURE() << encoderd.output().substr(0, 4000);
  encoderd.stop();
  remove_box_root(root);
}

TEST(discovery_flood_netns, runs_in_a_private_network_namespace) {
  if (getenv(guard_env) || getenv(inside_env) || getenv(flood_env)) GTEST_SKIP() << "already inside";
  run_in_private_netns(lo_multicast, flood_env, "discovery_flood_inside.*", 120);
}

}  // namespace
