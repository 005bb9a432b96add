// Start, stop and restart of a service, listen addresses, and connections
// that outlive a stop or stop reading.
#include "servers/net/accept_service.h"
#include "servers/net/net_counters.h"
#include "tests/net/net_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class service_lifecycle : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    set_listen_address("127.0.0.1");
  }
  void TearDown() override {
    set_listen_address("");
    host_fixture::TearDown();
  }
};

int connect_v6_loopback(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST_F(service_lifecycle, stop_keeps_established_connections_and_start_works_again) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c = connect_client(port);
  ASSERT_TRUE(handler.wait_count('a', 1));

  service->stop();
  EXPECT_EQ(connect_client(port), -1);  // no longer listening
  pollfd p{c, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // still connected
  service->close_all();
  EXPECT_TRUE(wait_peer_closed(c));
  ::close(c);

  ASSERT_TRUE(service->start(port, 0, 0, 0));
  c = connect_client(port);
  EXPECT_TRUE(handler.wait_count('a', 2));
  ::close(c);
}

TEST_F(service_lifecycle, stop_returns_while_a_handler_is_blocked) {
  recording_handler handler;
  std::mutex gate;
  gate.lock();
  handler.hook = [&](const recorded_event& e) {
    if (e.kind == 'd') {
      gate.lock();  // blocks the dispatcher until the test lets go
      gate.unlock();
    }
  };
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c = connect_client(port);
  write_all(c, "x");
  ASSERT_TRUE(handler.wait_count('d', 1));
  service->stop();  // gives up on the dispatcher and returns
  gate.unlock();
  ::close(c);
  service.reset();  // waits for every thread
}

TEST_F(service_lifecycle, an_ipv6_listen_address_binds_ipv6_only) {
  set_listen_address("::1");
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c6 = connect_v6_loopback(port);
  ASSERT_GE(c6, 0);
  EXPECT_EQ(connect_client(port), -1);
  write_all(c6, "v6");
  ASSERT_TRUE(handler.wait_count('d', 1));
  EXPECT_EQ(handler.events()[1].peer, "::1");
  ::close(c6);
}

TEST_F(service_lifecycle, a_peer_that_stops_reading_is_dropped_once_writes_stall_and_no_other) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  // Never reads, with a small window so the server's writes stall soon.
  int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(handler.wait_count('a', 1));
  int slow = connect_client(port);  // reads, but only later and in small bites
  ASSERT_TRUE(handler.wait_count('a', 2));
  conn_id stalled_id = handler.ids('a')[0];
  conn_id slow_id = handler.ids('a')[1];

  std::string block(1 << 20, 's');
  for (int i = 0; i < 8; ++i) service->send_pieces(stalled_id, block.data(), block.size());
  // Five seconds without write progress end the connection.
  ASSERT_TRUE(handler.wait_count('c', 1, 30000));
  EXPECT_EQ(handler.ids('c')[0], stalled_id);

  // The slow client has been connected longer than the stall limit by now:
  // a brief backlog must not count its quiet past as a stall.
  for (int i = 0; i < 8; ++i) service->send_pieces(slow_id, block.data(), block.size());
  std::string got;
  while (got.size() < 8u * block.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string part = read_bytes(slow, 65536, 5000);
    if (part.empty()) break;
    got += part;
  }
  EXPECT_EQ(got.size(), 8u * block.size());
  EXPECT_EQ(handler.ids('c').size(), 1u);
  ::close(stalled);
  ::close(slow);
}
