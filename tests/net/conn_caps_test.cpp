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
#include <set>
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

TEST_F(connection_caps_service, a_full_table_keeps_room_for_the_login_and_the_address_holding_most_gives_way_whatever_it_does) {
  // A descriptor limit that leaves room for 16 connections: 2 kept for the
  // login, 2 for unfinished heads, 12 for clients without a login, of which
  // an address holds 4 once they are taken.
  const int total = 16;
  if (open_descriptors() > reserved_descriptors / 2) GTEST_SKIP() << "the test process holds too many descriptors";
  rlimit tight = saved_;
  tight.rlim_cur = rlim_t(reserved_descriptors + total * descriptors_per_connection);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const connection_caps caps = current_connection_caps();
  ASSERT_EQ(caps.total, total);
  ASSERT_EQ(caps.anonymous(), 12);

  // A line is a request: its first one decides the connection's place
  // ("LOGIN" proves the login), a refused one gets "no" and is closed, any
  // other is answered "ok" and leaves the connection idle, or streaming
  // after "STREAM". Bytes after the last line end are a request begun, but
  // for "WAIT" and "LATER": a request the box works on, or one it leaves for
  // the other connections' turn.
  recording_handler& handler = handler_;
  service_ = create_tcp_service();
  tcp_service* s = service_.get();
  std::set<conn_id> decided;
  handler.hook = [s, &decided](const recorded_event& e) {
    if (e.kind != 'd') return;
    size_t end = e.bytes.find('\n');
    if (end != std::string::npos && decided.insert(e.id).second &&
        !s->decide(e.id, e.bytes.compare(0, 6, "LOGIN\n") == 0)) {
      s->send_pieces_and_linger(e.id, "no\n", 3);
      return;
    }
    if (end != std::string::npos) s->send_pieces(e.id, "ok\n", 3);
    bool begun = end == std::string::npos || end + 1 < e.bytes.size();
    auto ends_with = [&](const std::string& tail) {
      return e.bytes.size() >= tail.size() && e.bytes.compare(e.bytes.size() - tail.size(), tail.size(), tail) == 0;
    };
    s->set_phase(e.id, ends_with("WAIT")    ? conn_phase::waiting
                       : ends_with("LATER") ? conn_phase::queued
                       : begun              ? conn_phase::head
                       : e.bytes == "STREAM\n" ? conn_phase::streaming
                                               : conn_phase::idle);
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
  auto wait_closed = [&](const std::vector<int>& fds, int n) {
    for (int waited = 0; count_closed(fds) < n && waited < 3000; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count_closed(fds);
  };

  // .2 takes ten anonymous places: one streaming, one whose second request
  // the box works on, eight idle.
  std::vector<int> busy_ones = {connect("127.0.0.2"), connect("127.0.0.2")};
  write_all(busy_ones[0], "STREAM\n");
  EXPECT_EQ(read_bytes(busy_ones[0], 3, 3000), "ok\n");
  write_all(busy_ones[1], "GET\nWAIT");
  EXPECT_EQ(read_bytes(busy_ones[1], 3, 3000), "ok\n");
  std::vector<int> idle_ones;
  for (int i = 0; i < 8; ++i) {
    idle_ones.push_back(connect("127.0.0.2"));
    EXPECT_TRUE(answered(idle_ones.back())) << i;
  }
  // Six connections from .3 that never send a byte fill the table.
  std::vector<int> silent_ones;
  for (int i = 0; i < 6; ++i) silent_ones.push_back(connect("127.0.0.3"));
  ASSERT_TRUE(handler.wait_count('a', size_t(total)));

  // Each newcomer ends the oldest of them; two from .4 take the last
  // anonymous places.
  std::vector<int> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(connect("127.0.0.4"));
    EXPECT_TRUE(answered(newcomers.back())) << i;
  }
  EXPECT_EQ(wait_closed(silent_ones, 2), 2);
  EXPECT_TRUE(closed_now(silent_ones[0]) && closed_now(silent_ones[1]));

  // The anonymous places are taken: the idle ones of .2 (holding the most)
  // make room for strangers before its streaming one; the login needs none
  // of them.
  newcomers.push_back(connect("127.0.0.5"));
  EXPECT_TRUE(answered(newcomers.back()));
  EXPECT_EQ(wait_closed(idle_ones, 1), 1);
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(connect("127.0.0.9"));
    write_all(newcomers.back(), "LOGIN\n");
    EXPECT_EQ(read_bytes(newcomers.back(), 3, 3000), "ok\n") << i;
  }
  EXPECT_EQ(count_closed(idle_ones), 1);

  // Every place for a decided connection is taken now. The idle ones of .2
  // begin requests of their own: a head still coming keeps nothing, and a
  // stranger takes the place of the oldest.
  size_t before = handler.ids('d').size();
  for (int fd : idle_ones)
    if (!closed_now(fd)) write_all(fd, "GE");
  ASSERT_TRUE(handler.wait_count('d', before + 7));
  newcomers.push_back(connect("127.0.0.6"));
  EXPECT_TRUE(answered(newcomers.back()));
  EXPECT_EQ(wait_closed(idle_ones, 2), 2);
  EXPECT_TRUE(closed_now(idle_ones[1]));

  // Now .2's eight connections do all there is to do: two serve nothing
  // (their heads answered), one streams, the box holds one back for the
  // others' turn and works on the other four; the strangers and .4, .5 and
  // .6 have requests held back too. The address holding the most still
  // gives way: its connections serving nothing first, then its viewer, then
  // the oldest the box holds back or works for, whether the newcomer is a
  // stranger or the login.
  before = handler.ids('d').size();
  for (int i : {2, 3}) write_all(idle_ones[size_t(i)], "T\n");
  for (int i : {4, 5, 6, 7}) write_all(idle_ones[size_t(i)], "WAIT");
  write_all(busy_ones[1], "LATER");
  for (size_t i : {0, 1, 2, 5}) write_all(newcomers[i], "LATER");
  ASSERT_TRUE(handler.wait_count('d', before + 11));
  for (int i : {2, 3}) EXPECT_EQ(read_bytes(idle_ones[size_t(i)], 3, 3000), "ok\n") << i;
  const std::vector<std::pair<const char*, int*>> order = {
      {"127.0.0.10", &idle_ones[2]}, {"127.0.0.11", &idle_ones[3]}, {"127.0.0.12", &busy_ones[0]},
      {"127.0.0.13", &busy_ones[1]}, {"127.0.0.9", &idle_ones[4]}};
  for (const auto& [from, gone] : order) {
    SCOPED_TRACE(from);
    newcomers.push_back(connect(from));
    bool login = std::string(from) == "127.0.0.9";
    write_all(newcomers.back(), login ? "LOGIN\n" : "GET\n");
    EXPECT_EQ(read_bytes(newcomers.back(), 3, 3000), "ok\n");
    EXPECT_TRUE(wait_peer_closed(*gone, 3000));
  }
  EXPECT_EQ(count_closed(idle_ones), 5);
  EXPECT_EQ(count_closed(busy_ones), 2);

  // .2 holds three now, no two more than .4: a newcomer from there is refused.
  int refused = connect("127.0.0.4");
  write_all(refused, "GET\n");
  EXPECT_EQ(read_bytes(refused, 3, 3000), "no\n");
  EXPECT_TRUE(wait_peer_closed(refused, 3000));
  ::close(refused);
  EXPECT_EQ(count_closed(idle_ones), 5);
  EXPECT_EQ(count_closed(newcomers), 0);

  // What the box still works on goes on.
  write_all(idle_ones[7], "\n");
  EXPECT_EQ(read_bytes(idle_ones[7], 3, 3000), "ok\n");
  for (auto* fds : {&busy_ones, &idle_ones, &silent_ones, &newcomers})
    for (int fd : *fds) ::close(fd);
}
