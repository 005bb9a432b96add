// encoderd on IPv6, in a private network namespace with the box on
// 2001:db8:0:1::1/64 and client addresses on that link and in a /64
// elsewhere: when one host has filled a 64-place table, another host of the
// box's own link still gets its own share, while a second address of the
// same /64 elsewhere counts as the first.
#include "servers/net/conn_limits.h"
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"
#include "tests/support/private_netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char inside_env[] = "ENCODERD_IPV6_LAN_TEST_IN_NETNS";
const char box_address[] = "2001:db8:0:1::1";
constexpr int table_size = 64;
constexpr int nofile = reserved_descriptors + table_size * descriptors_per_connection;

// A TCP client from source to the box's address, or -1.
int connect_from(const std::string& source, int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1 ||
      ::inet_pton(AF_INET6, box_address, &to.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status line of the answer to an anonymous GET of a page's file on
// fd, empty when none came within 5 s.
std::string ask_page(int fd) {
  write_all(fd, "GET /small.js HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string head;
  while (head.find("\r\n") == std::string::npos) {
    std::string c = read_bytes(fd, 1, 5000);
    if (c.empty()) return "";
    head += c;
  }
  return head.substr(0, head.find("\r\n"));
}

}  // namespace

// Run by the test below inside its namespace.
TEST(encoderd_ipv6_lan_inside, hosts_of_the_box_link_count_alone_and_a_network_elsewhere_as_one) {
  if (!getenv(inside_env)) GTEST_SKIP() << "started by the outer test inside a private network namespace";
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:owner\nhtml_password:s3cret-Pw\n", nofile, nofile)) << box.proc.output();
  box.put_web_file("small.js", "var small = 1;\n");

  struct lan_case {
    const char* what;
    const char* holder;    // fills the table with keep-alives, idle once answered
    const char* newcomer;  // then asks without a login
    const char* answer;
  };
  const lan_case cases[] = {
      {"another host of the box's link has its own share", "2001:db8:0:1::5", "2001:db8:0:1::6",
       "HTTP/1.1 200 OK"},
      {"another address of the same /64 elsewhere shares the first's", "2001:db8:9::5", "2001:db8:9::6",
       "HTTP/1.1 503 Service Unavailable"},
  };
  for (const lan_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i <= table_size; ++i) {
      int fd = connect_from(c.holder, box.http_port);
      ASSERT_GE(fd, 0) << c.holder;
      if (ask_page(fd) == "HTTP/1.1 200 OK")
        held.push_back(fd);
      else
        ++refused, ::close(fd);
    }
    // Every place it may take is taken, and has been idle long enough to be
    // given up to another client.
    ASSERT_GT(refused, 0) << held.size() << " places held";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int fd = connect_from(c.newcomer, box.http_port);
    ASSERT_GE(fd, 0) << c.newcomer;
    EXPECT_EQ(ask_page(fd), c.answer);
    ::close(fd);
    for (int h : held) ::close(h);
    // Their places come free once they have gone.
    std::string free_answer;
    for (int waited = 0; waited < 10000; waited += 200) {
      int probe = connect_from(box_address, box.http_port);
      free_answer = probe < 0 ? "" : ask_page(probe);
      if (probe >= 0) ::close(probe);
      if (free_answer == "HTTP/1.1 200 OK") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(free_answer, "HTTP/1.1 200 OK");
  }
}

TEST(encoderd_ipv6_lan, hosts_of_the_box_link_count_alone_and_a_network_elsewhere_as_one) {
  if (getenv(inside_env)) GTEST_SKIP() << "already inside";
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || (own.rlim_max != RLIM_INFINITY && own.rlim_max < rlim_t(nofile)))
    GTEST_SKIP() << "descriptor limit too low";
  // The box's link and its two hosts; a network elsewhere reached over lo.
  run_in_private_netns(std::string("ip link set lo up") + " && ip -6 addr add " + box_address +
                           "/64 dev lo nodad && ip -6 addr add 2001:db8:0:1::5/64 dev lo nodad"
                           " && ip -6 addr add 2001:db8:0:1::6/64 dev lo nodad"
                           " && ip -6 addr add 2001:db8:9::5/128 dev lo nodad"
                           " && ip -6 addr add 2001:db8:9::6/128 dev lo nodad",
                       inside_env, "encoderd_ipv6_lan_inside.hosts_of_the_box_link_count_alone_and_a_network_elsewhere_as_one",
                       300);
}
