// encoderd on a 64-place table with RTSP players over UDP that close their
// control connections once playing: the socket, the thread and the place of
// each are given back at once, so set-ups closed in a loop from one address
// leave a player from another address its answer.
#include "tests/net/encoderd_run.h"
#include "tests/net/small_table.h"
#include "tests/rtsp/raw_rtsp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {


void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string stream_url(const encoderd_run& box) { return "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0"; }

// A connection from `from` that has set stream 0 up over UDP and plays it,
// as a player's control connection; -1 when a step was not answered 200.
int play_over_udp(const encoderd_run& box, const std::string& from) {
  raw_rtsp_client c;
  c.fd = loopback_connect_from(from, box.rtsp_port);
  if (c.fd < 0) return -1;
  const std::string url = stream_url(box);
  const std::string steps[] = {
      "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n",
      "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=9-10\r\n\r\n",
      "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 1\r\n\r\n",
  };
  for (const std::string& step : steps)
    if (status_of(c.ask(step, 5000)) != "RTSP/1.0 200 OK") return -1;
  int fd = c.fd;
  c.fd = -1;
  return fd;
}

// The status line a DESCRIBE from `from` gets, empty when none came.
std::string describe_from(const encoderd_run& box, const std::string& from) {
  raw_rtsp_client c;
  c.fd = loopback_connect_from(from, box.rtsp_port);
  if (c.fd < 0) return "";
  return status_of(c.ask("DESCRIBE " + stream_url(box) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 20000));
}

}  // namespace

TEST(encoderd_rtsp_closed_sessions, a_closed_control_connection_gives_back_its_socket_thread_and_place) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_rtsp_enable:1\n", nofile, nofile)) << box.proc.output();
  std::string described;
  for (int i = 0; i < 6 && (described = describe_from(box, "127.0.0.1")) != "RTSP/1.0 200 OK"; ++i) sleep_ms(500);
  ASSERT_EQ(described, "RTSP/1.0 200 OK") << box.proc.output();
  sleep_ms(1000);
  const long fds_before = box.fd_count();
  const long threads_before = box.thread_count();

  // Players from one address, fewer than the anonymous places; then the
  // client closes every socket.
  const int players = 40;
  std::vector<int> held;
  for (int i = 0; i < players; ++i) {
    int fd = play_over_udp(box, "127.0.0.2");
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_EQ(int(held.size()), players);
  EXPECT_GE(box.fd_count(), fds_before + players);
  for (int fd : held) ::close(fd);
  long fds = 0, threads = 0;
  for (int waited = 0; waited < 10000; waited += 100) {
    fds = box.fd_count();
    threads = box.thread_count();
    if (fds <= fds_before + 2 && threads <= threads_before + 2) break;
    sleep_ms(100);
  }
  EXPECT_LE(fds, fds_before + 2) << "descriptors before the players: " << fds_before;
  EXPECT_LE(threads, threads_before + 2) << "threads before the players: " << threads_before;

  // Set-ups closed at once, three times the table's worth from one address:
  // none keeps a place, so each is let in and a player from another address
  // is described the stream.
  int played = 0;
  for (int i = 0; i < 3 * table_size; ++i) {
    int fd = play_over_udp(box, "127.0.0.2");
    if (fd < 0) continue;
    ++played;
    ::close(fd);
  }
  EXPECT_EQ(played, 3 * table_size);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(describe_from(box, "127.0.0.3"), "RTSP/1.0 200 OK") << i;
  EXPECT_TRUE(box.proc.running());
}
