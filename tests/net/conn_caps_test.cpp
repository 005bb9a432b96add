// How many connections the socket service takes in: a share per client
// address and a total that leaves descriptors for the rest of the process.
#include "servers/net/conn_limits.h"
#include "servers/net/tcp_service.h"
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool answered(int fd) {
  write_all(fd, "GET\n");
  return read_bytes(fd, 3, 3000) == "ok\n";
}

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST(connection_caps, the_connections_leave_room_below_the_descriptor_limit) {
  for (uint64_t nofile : {uint64_t(300), uint64_t(1024), uint64_t(4096), uint64_t(1) << 20}) {
    SCOPED_TRACE(nofile);
    connection_caps caps = connection_caps_for(nofile);
    EXPECT_GE(caps.per_address, 1);
    EXPECT_LE(caps.per_address * address_share, caps.total);
    EXPECT_LE(caps.total, max_connections);
    EXPECT_LE(uint64_t(caps.total) * descriptors_per_connection + reserved_descriptors, nofile);
  }
  // Where the limit allows, one address may hold as many connections as the
  // fan-out of a stream to 200 players.
  EXPECT_GE(connection_caps_for(uint64_t(1) << 20).per_address, 200);
}

class connection_caps_service : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    set_listen_address("127.0.0.1");
    ::getrlimit(RLIMIT_NOFILE, &saved_);
  }
  void TearDown() override {
    service_.reset();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    set_listen_address("");
    host_fixture::TearDown();
  }
  rlimit saved_{};
  // Outlives the service, whose threads call it until TearDown stops them.
  recording_handler handler_;
  std::unique_ptr<tcp_service> service_;
};

TEST_F(connection_caps_service, one_address_gets_its_share_and_all_together_the_total) {
  // A descriptor limit that leaves room for 16 connections: 4 per address.
  const int total = 16;
  const int share = total / address_share;
  if (open_descriptors() > reserved_descriptors / 2) GTEST_SKIP() << "the test process holds too many descriptors";
  rlimit tight = saved_;
  tight.rlim_cur = rlim_t(reserved_descriptors + total * descriptors_per_connection);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  recording_handler& handler = handler_;
  service_ = create_tcp_service();
  tcp_service* s = service_.get();
  handler.hook = [s](const recorded_event& e) {
    if (e.kind == 'd') s->send_pieces(e.id, "ok\n", 3);
  };
  service_->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service_->start(port, 0, 0, 0));

  // One address: its share is served, the next connection ends at once.
  std::vector<int> first;
  for (int i = 0; i < share + 1; ++i) first.push_back(loopback_connect_from("127.0.0.2", port));
  for (int i = 0; i < share; ++i) EXPECT_TRUE(answered(first[size_t(i)])) << i;
  EXPECT_TRUE(wait_peer_closed(first.back(), 2000));

  // Other addresses fill the total; beyond it a new address is refused too.
  std::vector<int> others;
  for (int a = 3; others.size() + size_t(share) < size_t(total); ++a)
    for (int i = 0; i < share; ++i) others.push_back(loopback_connect_from("127.0.0." + std::to_string(a), port));
  for (int fd : others) EXPECT_TRUE(answered(fd));
  int beyond = loopback_connect_from("127.0.0.50", port);
  EXPECT_TRUE(wait_peer_closed(beyond, 2000));
  ::close(beyond);

  // A connection that ends gives its place back.
  ::close(first[0]);
  ASSERT_TRUE(handler.wait_count('c', 1));
  int again = loopback_connect_from("127.0.0.2", port);
  EXPECT_TRUE(answered(again));
  ::close(again);
  for (size_t i = 1; i < first.size(); ++i) ::close(first[i]);
  for (int fd : others) ::close(fd);
}
