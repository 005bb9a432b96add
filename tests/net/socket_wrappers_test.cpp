// The TCP and UDP socket wrappers: binds, fallbacks, the connect check and group set-up.
#include "core/net/simple_tcp.h"
#include "core/net/simple_udp.h"
#include "tests/net/net_test_util.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Asks the kernel which port the socket really holds instead of trusting the wrapper's fields. The
// storage is large enough for either family and starts zeroed, so if getsockname fails the result
// is 0.
int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The value starts at -1, so a failed getsockopt can't pass for an option that reads 1.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

// For a closed descriptor fcntl returns -1, which has every bit set, so the answer is false: true
// also proves the descriptor is open.
bool is_blocking(int fd) { return (::fcntl(fd, F_GETFL, 0) & O_NONBLOCK) == 0; }

}  // namespace

TEST(simple_tcp, second_listener_on_a_port_fails_and_holds_no_socket) {
  int port = free_port();
  simple_tcp first, second;
  ASSERT_TRUE(first.listen_v6("::ffff:127.0.0.1", port));
  EXPECT_TRUE(first.ipv6);
  EXPECT_FALSE(second.listen_v6("::ffff:127.0.0.1", port));
  EXPECT_EQ(second.sock, -1);
  // The mapped listener occupies the IPv4 port itself, so a plain IPv4 listener collides with it
  // as well.
  EXPECT_FALSE(second.listen_v4("127.0.0.1", port));
  EXPECT_EQ(second.sock, -1);
}

TEST(simple_tcp, an_ipv6_listener_accepts_ipv4_clients_as_mapped_addresses) {
  // The IPv4-mapped loopback stands in for "::": tests stay on loopback.
  int port = free_port();
  simple_tcp listener;
  ASSERT_TRUE(listener.listen_v6("::ffff:127.0.0.1", port));
  EXPECT_EQ(int_option(listener.sock, SOL_SOCKET, SO_REUSEADDR), 1);
  int c = connect_client(port);
  ASSERT_GE(c, 0);
  // An IPv6 socket reports its peers as sockaddr_in6, even those that connect over IPv4.
  sockaddr_in6 peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept(listener.sock, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(fd, 0);
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
  EXPECT_EQ(std::string(text), "::ffff:127.0.0.1");
  ::close(fd);
  ::close(c);
}

// Without close-on-exec, a started program would hold a copy of the listener and keep the port
// taken after this process closed its own.
TEST(simple_tcp, listeners_are_not_inherited_by_started_programs) {
  simple_tcp v6, v4;
  ASSERT_TRUE(v6.listen_v6("::1", free_port()));
  ASSERT_TRUE(v4.listen_v4("127.0.0.1", free_port()));
  EXPECT_TRUE(::fcntl(v6.sock, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(v4.sock, F_GETFD) & FD_CLOEXEC);
}

TEST(simple_tcp, close_releases_once_and_clears_the_flags) {
  simple_tcp t;
  ASSERT_TRUE(t.listen_v6("::1", free_port()));
  // Saved because close() resets sock to -1; the old number is needed to ask the kernel whether
  // the descriptor is really gone. Nothing may open a descriptor before that check, or the number
  // could be reused.
  int fd = t.sock;
  t.close();
  EXPECT_EQ(t.sock, -1);
  EXPECT_FALSE(t.ipv6);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  t.close();
  EXPECT_EQ(t.sock, -1);
}

TEST(simple_tcp, connect_succeeds_or_refuses_and_always_ends_in_blocking_mode) {
  simple_tcp listener;
  int open_port = free_port();
  ASSERT_TRUE(listener.listen_v4("127.0.0.1", open_port));

  simple_tcp ok;
  EXPECT_TRUE(ok.connect("127.0.0.1", open_port, 2));
  EXPECT_TRUE(is_blocking(ok.sock));
  EXPECT_FALSE(ok.ipv6);

  simple_tcp refused;
  // Cleared so that a value left by an earlier call can't satisfy the check below.
  errno = 0;
  EXPECT_FALSE(refused.connect("127.0.0.1", free_port(), 2));
  EXPECT_EQ(errno, ECONNREFUSED);
  ASSERT_NE(refused.sock, -1);  // left open for the caller to close
  EXPECT_TRUE(is_blocking(refused.sock));
}

TEST(simple_tcp, connect_gives_up_after_the_time_out_with_etimedout) {
  // A listener whose accept queue is full drops further SYNs, so the
  // handshake never completes.
  int port = free_port();
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  std::vector<int> fillers;
  // Linux still queues one connection with a backlog of 0, so several fillers are needed to
  // overrun it. They are non-blocking because the connects that get no answer would otherwise hang
  // the test, and they stay open until the checks are done.
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  simple_tcp t;
  errno = 0;
  EXPECT_FALSE(t.connect("127.0.0.1", port, 1));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(is_blocking(t.sock));
  for (int f : fillers) ::close(f);
  ::close(l);
}

TEST(simple_udp, ports_use_their_low_16_bits) {
  simple_udp v6, v4;
  // 99998 - 65536 = 34462, the port expected below; the IPv4 case wraps to 34463, a different
  // port, so the two sockets don't compete.
  ASSERT_TRUE(v6.bind_v6("::1", 99998, true));
  EXPECT_EQ(bound_port(v6.fd), 34462);
  EXPECT_TRUE(v6.ipv6);
  EXPECT_EQ(int_option(v6.fd, SOL_SOCKET, SO_REUSEADDR), 1);
  ASSERT_TRUE(v4.bind_v4(65536 + 34463, false));
  EXPECT_EQ(bound_port(v4.fd), 34463);
  EXPECT_FALSE(v4.ipv6);
}

TEST(simple_udp, a_failed_bind_leaves_no_socket_and_a_missing_host_is_refused) {
  simple_udp first, second, none;
  ASSERT_TRUE(first.bind_v4(free_port(), false));
  int port = bound_port(first.fd);
  EXPECT_FALSE(second.bind_v4(port, false));
  EXPECT_EQ(second.fd, -1);
  EXPECT_FALSE(none.bind_v6(nullptr, port, false));
  EXPECT_EQ(none.fd, -1);
}

TEST(simple_udp, set_group_joins_multicast_groups_and_broadcasts_to_the_rest) {
  // Joining a group sends IGMP reports, so this runs in a network namespace
  // of its own where a datagram to the group shows the membership.
  std::string failures;
  // Problems are gathered as text that names the row, and are compared once the run in the
  // namespace is over.
  int status = run_in_private_netns([](std::string& out) {
    struct row {
      const char* address;
      bool joins;
    };
    const row rows[] = {
        {"239.255.255.250", true},
        {"224.0.1.0", true},
        {"224.0.0.251", false},  // link-local control block: never joined
        {"192.168.1.255", false},
        {"127.0.0.1", false},
    };
    int port = 40000;
    for (const auto& r : rows) {
      // A port for each row, 40001 to 40005, keeps one row's traffic away from another's socket.
      ++port;
      simple_udp u;
      if (!u.bind_v4(port, true)) out += std::string(r.address) + ": bind failed\n";
      u.set_group(r.address, port, 7);
      if (u.address != r.address || u.port != port) out += std::string(r.address) + ": destination not stored\n";
      // The flag must be the opposite of joins: a joined group leaves broadcast off, any other
      // destination turns it on. Equal values are therefore the failure.
      if ((int_option(u.fd, SOL_SOCKET, SO_BROADCAST) != 0) == r.joins)
        out += std::string(r.address) + ": wrong broadcast flag\n";
      unsigned char ttl = 0;
      socklen_t len = sizeof ttl;
      ::getsockopt(u.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
      if (ttl != 7) out += std::string(r.address) + ": ttl not set\n";
      if (!r.joins) continue;
      int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(port));
      ::inet_pton(AF_INET, r.address, &to.sin_addr);
      ::sendto(sender, "m", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Multicast is looped back to members on the sending host by default, so the datagram
      // arriving within 2 s shows the membership.
      pollfd p{u.fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) out += std::string(r.address) + ": group datagram not received\n";
      ::close(sender);
    }
    simple_udp untouched;
    untouched.bind_v4(port + 1, true);
    // The port and the last argument are valid here, so only the null address can be what leaves
    // the object unchanged.
    untouched.set_group(nullptr, 1, 1);
    if (!untouched.address.empty() || untouched.port != 0) out += "null address changed the object\n";
  }, failures);
  // Checked before the status, so a host that can't provide a namespace skips the test instead of
  // failing it.
  if (status == netns_unavailable) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(failures, "");
}

TEST(simple_udp, descriptor_zero_is_owned_and_closed) {
  // A new socket takes the lowest free number, so closing 0 makes the next one descriptor 0, which
  // an ownership check such as fd > 0 would leak. The duplicate keeps standard input so it can be
  // put back at the end.
  int saved_stdin = ::dup(0);
  ::close(0);
  {
    // The inner scope makes the destructor run before the check that descriptor 0 is closed.
    simple_udp u;
    ASSERT_TRUE(u.bind_v4(0, false));
    EXPECT_EQ(u.fd, 0);
    ASSERT_TRUE(u.bind_v4(0, false));  // re-binding closes descriptor 0 first
    // Getting 0 again shows the old socket was closed first; had it still been open, the new one
    // would have a higher number.
    EXPECT_EQ(u.fd, 0);
  }
  EXPECT_EQ(::fcntl(0, F_GETFD), -1);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
}
