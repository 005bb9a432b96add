// How long a connection may take over its request head, or sit idle, before
// the service closes it; with the limits shortened through the test seam.
#include "core/config/config.h"
#include "servers/net/conn_limits.h"
#include "servers/net/tcp_service.h"
#include "servers/net/tls_context.h"
#include "tests/net/net_test_util.h"
#include "tests/net/tls_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int head_ms = 1000;
constexpr int idle_ms = 2000;

bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class time_limits : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    set_listen_address("127.0.0.1");
    set_connection_timeouts({head_ms, idle_ms});
  }
  void TearDown() override {
    service_.reset();
    set_connection_timeouts({request_timeout_ms, idle_timeout_ms});
    free_tls_context();
    set_listen_address("");
    host_fixture::TearDown();
  }

  // A line server in the manner of the web and RTSP sessions: "GET" is
  // answered, "PLAY" starts a session, an empty line is skipped; after each
  // chunk it says what it expects next. It takes taking_ms over each chunk.
  void start(int tls_port = 0) {
    service_ = create_tcp_service();
    tcp_service* s = service_.get();
    handler_.hook = [this, s](const recorded_event& e) {
      if (e.kind != 'd') return;
      if (taking_ms_) sleep_ms(taking_ms_);
      std::string& in = input_[e.id];
      in += e.bytes;
      size_t end;
      while ((end = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, end);
        in.erase(0, end + 1);
        if (line.empty()) continue;
        if (line == "PLAY") playing_[e.id] = true;
        s->send_pieces(e.id, "ok\n", 3);
      }
      s->set_phase(e.id, !in.empty() ? conn_phase::head : playing_[e.id] ? conn_phase::session : conn_phase::idle);
    };
    service_->set_handle(&handler_);
    do port_ = free_port();
    while (port_ == tls_port);
    ASSERT_TRUE(service_->start(port_, 0, tls_port, 0));
  }

  recording_handler handler_;
  std::map<conn_id, std::string> input_;  // dispatcher only
  std::map<conn_id, bool> playing_;
  std::atomic<int> taking_ms_{0};
  std::unique_ptr<tcp_service> service_;
  int port_ = 0;
};

}  // namespace

TEST(connection_timeouts, the_named_limits_are_the_ones_in_force) {
  connection_timeouts t = current_connection_timeouts();
  EXPECT_EQ(t.request_ms, request_timeout_ms);
  EXPECT_EQ(t.idle_ms, idle_timeout_ms);
  EXPECT_GE(request_timeout_ms, 10000);
  EXPECT_LE(request_timeout_ms, 15000);
  EXPECT_EQ(idle_timeout_ms, 60000);
}

TEST_F(time_limits, slow_or_missing_heads_and_idle_connections_are_closed_sessions_and_talkers_are_not) {
  start();
  struct client {
    const char* name;
    bool closed_at_end;
    int fd = -1;
  };
  client silent{"connects and sends nothing", true};
  client dribble{"sends its head a byte at a time, never ending it", true};
  client idle{"asks once, then stays silent", true};
  client talker{"asks every 400 ms", false};
  client player{"starts a session, then stays silent", false};
  client* all[] = {&silent, &dribble, &idle, &talker, &player};
  for (client* c : all) {
    c->fd = connect_client(port_);
    ASSERT_GE(c->fd, 0);
  }
  write_all(idle.fd, "GET\n");
  write_all(player.fd, "PLAY\n");
  EXPECT_EQ(read_bytes(idle.fd, 3), "ok\n");
  EXPECT_EQ(read_bytes(player.fd, 3), "ok\n");

  // Three times the idle limit; the dribbler never goes 400 ms without a byte.
  bool idle_open_after_head_limit = false;
  for (int step = 0; step < 15; ++step) {
    sleep_ms(400);
    if (still_open(dribble.fd)) write_all(dribble.fd, "G");
    write_all(talker.fd, "GET\n");
    EXPECT_EQ(read_bytes(talker.fd, 3), "ok\n") << step;
    if (step == 3) idle_open_after_head_limit = still_open(idle.fd);
  }
  // The head limit is for a request under way, not for a quiet connection.
  EXPECT_TRUE(idle_open_after_head_limit);
  for (client* c : all) EXPECT_EQ(!still_open(c->fd), c->closed_at_end) << c->name;
  for (client* c : all) ::close(c->fd);
}

TEST_F(time_limits, a_head_that_stops_halfway_after_a_request_is_closed_too) {
  start();
  int fd = connect_client(port_);
  write_all(fd, "GET\nGE");
  EXPECT_EQ(read_bytes(fd, 3), "ok\n");
  EXPECT_TRUE(wait_peer_closed(fd, idle_ms + 3000));
  ::close(fd);
}

// A client that asked once and since sends line ends faster than its
// server takes them up: they renew no idle time, and what waits of them
// holds the close off no longer than it takes to take that up.
TEST_F(time_limits, line_ends_sent_faster_than_they_are_taken_up_hold_off_no_idle_close) {
  start();
  int fd = connect_client(port_);
  ASSERT_GE(fd, 0);
  write_all(fd, "GET\n");
  EXPECT_EQ(read_bytes(fd, 3), "ok\n");
  taking_ms_ = 5;
  bool closed = false;
  for (int i = 0; i < 3 * idle_ms && !closed; ++i) {
    // Never blocks: once the service reads no more, they wait in the socket.
    ssize_t n = ::send(fd, "\n", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    closed = (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || !still_open(fd);
    sleep_ms(1);
  }
  EXPECT_TRUE(closed) << "open after three times the idle limit";
  ::close(fd);
}

TEST_F(time_limits, the_tls_handshake_counts_towards_the_head_limit) {
  ::mkdir(real("/box").c_str(), 0755);
  ASSERT_TRUE(write_self_signed(real("/box/public.crt"), real("/box/private.key")));
  int tls_port = free_port();
  start(tls_port);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // One never starts its handshake; one sends a ClientHello byte by byte,
  // slower than the head limit allows.
  int silent = connect_client(tls_port);
  int dribble = connect_client(tls_port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(dribble, 0);
  const unsigned char hello_start[] = {0x16, 0x03, 0x01, 0x00, 0xc8, 0x01, 0x00, 0x00, 0xc4, 0x03, 0x03};
  // Record and handshake headers, then the client random: valid so far.
  for (int i = 0; i < 15 && still_open(dribble); ++i) {
    write_all(dribble, std::string(1, i < int(sizeof hello_start) ? char(hello_start[i]) : 'r'));
    sleep_ms(300);
  }
  EXPECT_TRUE(wait_peer_closed(silent, 1000));
  EXPECT_TRUE(wait_peer_closed(dribble, 1000));

  // A real client is served as before.
  tls_client client;
  ASSERT_TRUE(client.connect(tls_port));
  ASSERT_TRUE(client.write("GET\n"));
  EXPECT_EQ(client.read(3), "ok\n");
  ::close(silent);
  ::close(dribble);
}
