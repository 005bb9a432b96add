// The RTSP server over the real socket service with the time limits
// shortened: a request or interleaved frame that trickles in is closed at the
// request limit, a client whose requests each come whole in time is not, and
// line ends between requests count for neither limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "servers/net/conn_limits.h"
#include "servers/rtsp/rtsp_manager.h"
#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/sdp_store.h"
#include "tests/rtsp/raw_rtsp_client.h"
#include "tests/rtsp/rtsp_fakes.h"
#include "tests/support/process.h"

namespace {

constexpr int request_ms = 1000;
constexpr int idle_ms = 8000;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// True when the peer ended the connection within ms (what came before is read).
bool ended_within(int fd, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

std::string read_reply(int fd) {
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 3000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  return reply;
}

class rtsp_time_limits : public ::testing::Test, protected rtsp_test_parts {
 protected:
  void SetUp() override {
    set_listen_address("127.0.0.1");
    set_connection_timeouts({request_ms, idle_ms});
    clear_sdp_store();
    rtsp_store_sdp(0, true, false, "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, follow_on::same);
    manager = std::make_unique<rtsp_manager>(context, create_tcp_service());
    port = free_tcp_port();
    ASSERT_EQ(manager->start(port, port), 0);
  }
  void TearDown() override {
    manager.reset();
    set_connection_timeouts({request_timeout_ms, idle_timeout_ms});
    set_listen_address("");
    clear_sdp_store();
  }

  std::unique_ptr<rtsp_manager> manager;
  int port = 0;
};

TEST_F(rtsp_time_limits, what_trickles_in_is_closed_at_the_request_limit) {
  struct trickle_case {
    const char* what;
    std::string opening;
  };
  const trickle_case cases[] = {
      {"an interleaved frame", std::string{'$', 0x00, char(0xff), char(0xff)} + std::string(100, 'r')},
      {"a request", "OPTIONS rtsp://127.0.0.1/live/0 RTSP/1.0\r\nCSeq: 1\r\nX-Slow: "},
  };
  for (const trickle_case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = loopback_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, c.opening));
    // A byte every 250 ms for three times the request limit, each well
    // within the idle limit.
    bool ended = false;
    for (int i = 0; i < 12 && !ended; ++i) ended = !send_text(fd, "r") || ended_within(fd, 250);
    EXPECT_TRUE(ended);
    ::close(fd);
  }
}

TEST_F(rtsp_time_limits, each_request_has_its_own_time_however_they_overlap) {
  // Every write completes a request, carries a whole receiver report and
  // begins the next request: something is always under way, each piece
  // takes 300 ms, and the run lasts three times the limit.
  int fd = loopback_connect(port);
  ASSERT_GE(fd, 0);
  const std::string request = "OPTIONS rtsp://127.0.0.1/live/0 RTSP/1.0\r\nCSeq: 7\r\n\r\n";
  const std::string report = std::string{'$', 0x01, 0x00, 0x08} + std::string(8, 'r');
  const size_t half = request.size() / 2;
  ASSERT_TRUE(send_text(fd, request.substr(0, half)));
  for (int i = 0; i < 10; ++i) {
    sleep_ms(300);
    ASSERT_TRUE(send_text(fd, request.substr(half) + report + request.substr(0, half))) << i;
    EXPECT_EQ(read_reply(fd).rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u) << i;
  }
  ::close(fd);
}

// A client that asked once and since sends a line end every 500 ms: no
// request's clock runs for them (it stays well past the request limit) and
// none renews its idle time (it is closed once that has run out).
TEST_F(rtsp_time_limits, line_ends_alone_start_no_request_and_keep_no_connection) {
  raw_rtsp_client client;
  ASSERT_TRUE(client.connect_to(port));
  const std::string asked = client.ask("OPTIONS rtsp://127.0.0.1/live/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_EQ(asked.rfind("RTSP/1.0 200 OK", 0), 0u) << asked;
  const auto since = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  };
  bool ended = false;
  while (!ended && elapsed_ms() < idle_ms + 3000) ended = !send_text(client.fd, "\r\n") || ended_within(client.fd, 500);
  EXPECT_TRUE(ended);
  EXPECT_GE(elapsed_ms(), 3 * request_ms);
}

// A player playing interleaved sends receiver reports and keep-alives while
// the stream goes on, here each in pieces that take longer than the request
// limit to complete: its stream is never ended for them, and each keep-alive
// is answered once it is whole.
TEST_F(rtsp_time_limits, an_interleaved_player_plays_on_whatever_it_sends_meanwhile) {
  raw_rtsp_client player;
  ASSERT_TRUE(player.connect_to(port));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/0";
  ASSERT_EQ(player.ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  ASSERT_EQ(player.ask("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\n"
                       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n").rfind("RTSP/1.0 200 OK", 0),
            0u);
  ASSERT_EQ(player.ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 7\r\n\r\n").rfind("RTSP/1.0 200 OK", 0),
            0u);
  const std::string report = std::string{'$', 0x01, 0x00, 0x08, char(0x81), char(201), 0x00, 0x01} + "ssrc";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(send_text(player.fd, report.substr(0, 6)));
    sleep_ms(request_ms * 3 / 2);
    const std::string keep_alive = "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(10 + i) +
                                   "\r\nSession: 7\r\n\r\n";
    ASSERT_TRUE(send_text(player.fd, report.substr(6) + keep_alive.substr(0, 20)));
    sleep_ms(request_ms * 3 / 2);
    std::string reply = player.ask(keep_alive.substr(20));
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(10 + i) + "\r\n", 0), 0u) << reply;
  }
}

}  // namespace
