// How many connections the socket service takes in: a share per client
// address and a total that leaves descriptors for the rest of the process.
#include "servers/net/conn_admission.h"
#include "servers/net/conn_limits.h"
#include "servers/net/tcp_service.h"
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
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

TEST_F(connection_caps_service, a_full_table_makes_room_with_quiet_connections_only) {
  // A descriptor limit that leaves room for 16 connections: a full table
  // refuses a newcomer from an address that holds 4 of them.
  const int total = 16;
  const int share = total / address_share;
  if (open_descriptors() > reserved_descriptors / 2) GTEST_SKIP() << "the test process holds too many descriptors";
  rlimit tight = saved_;
  tight.rlim_cur = rlim_t(reserved_descriptors + total * descriptors_per_connection);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  // A line is answered and leaves the connection idle, "STREAM" starts a
  // stream, bytes without a line end are a request begun.
  recording_handler& handler = handler_;
  service_ = create_tcp_service();
  tcp_service* s = service_.get();
  handler.hook = [s](const recorded_event& e) {
    if (e.kind != 'd') return;
    bool line = !e.bytes.empty() && e.bytes.back() == '\n';
    if (line) s->send_pieces(e.id, "ok\n", 3);
    s->expect(e.id, !line ? conn_wait::request : e.bytes == "STREAM\n" ? conn_wait::stream : conn_wait::idle);
  };
  service_->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service_->start(port, 0, 0, 0));
  auto connect = [port](const char* from) {
    int fd = loopback_connect_from(from, port);
    EXPECT_GE(fd, 0);
    return fd;
  };
  auto closed_now = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_PEEK) <= 0;
  };
  auto count_closed = [&](const std::vector<int>& fds) {
    int n = 0;
    for (int fd : fds) n += closed_now(fd);
    return n;
  };

  // Below the total one address holds more than its share: 10 from .2, one
  // of them streaming, one in the middle of a request, eight idle.
  std::vector<int> busy_ones = {connect("127.0.0.2"), connect("127.0.0.2")};
  write_all(busy_ones[0], "STREAM\n");
  EXPECT_EQ(read_bytes(busy_ones[0], 3, 3000), "ok\n");
  write_all(busy_ones[1], "GE");
  ASSERT_TRUE(handler.wait_count('d', 2));
  std::vector<int> idle_ones;
  for (int i = 0; i < 8; ++i) {
    idle_ones.push_back(connect("127.0.0.2"));
    EXPECT_TRUE(answered(idle_ones.back())) << i;
  }
  // Six connections from .3 that never send a byte fill the table.
  std::vector<int> silent_ones;
  for (int i = 0; i < 6; ++i) silent_ones.push_back(connect("127.0.0.3"));
  ASSERT_TRUE(handler.wait_count('a', size_t(total)));
  std::this_thread::sleep_for(std::chrono::milliseconds(quiet_before_displaced_ms + 200));

  // Newcomers from .4 each take the place of an idle connection of .2, the
  // address holding the most, until .4 holds its share.
  std::vector<int> newcomers;
  for (int i = 0; i < share; ++i) {
    newcomers.push_back(connect("127.0.0.4"));
    EXPECT_TRUE(answered(newcomers.back())) << i;
  }
  int refused = connect("127.0.0.4");
  EXPECT_TRUE(wait_peer_closed(refused, 2000));
  ::close(refused);
  for (int waited = 0; count_closed(idle_ones) < share && waited < 3000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count_closed(idle_ones), share);
  EXPECT_EQ(count_closed(silent_ones), 0);
  EXPECT_EQ(count_closed(busy_ones), 0);

  // The idle ones left begin requests of their own. Newcomers from .5 then
  // take the places of the connections silent since accept, as long as .3
  // holds at least two more than .5.
  size_t before = handler.ids('d').size();
  for (int fd : idle_ones)
    if (!closed_now(fd)) write_all(fd, "GE");
  ASSERT_TRUE(handler.wait_count('d', before + 4));
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(connect("127.0.0.5"));
    EXPECT_TRUE(answered(newcomers.back())) << i;
  }
  refused = connect("127.0.0.5");
  EXPECT_TRUE(wait_peer_closed(refused, 2000));
  ::close(refused);
  for (int waited = 0; count_closed(silent_ones) < 3 && waited < 3000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count_closed(silent_ones), 3);
  EXPECT_EQ(count_closed(idle_ones), share);
  EXPECT_EQ(count_closed(busy_ones), 0);

  // The streaming connection and the request in progress were never touched.
  write_all(busy_ones[1], "T\n");
  EXPECT_EQ(read_bytes(busy_ones[1], 3, 3000), "ok\n");
  EXPECT_TRUE(answered(busy_ones[0]));
  for (auto* fds : {&busy_ones, &idle_ones, &silent_ones, &newcomers})
    for (int fd : *fds) ::close(fd);
}
