// Network pushes: RTMP connects as a client with a time-out, a refused push does not count as open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "outputs/ffmpeg_log.h"
#include "outputs/output_types.h"
#include "platform/clock.h"
#include "tests/outputs/outputs_fixture.h"
#include "tests/support/stdout_capture.h"

namespace {

// A loopback TCP listener on a free port.
struct tcp_listener {
  int fd = -1;
  int port = 0;
  tcp_listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  int accept_within(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
  ~tcp_listener() { ::close(fd); }
};

class push_client : public outputs_fixture {};

// FFmpeg's RTMP "timeout" option would turn the push into a listener; the push
// must dial out, and a server that never answers the handshake is given up
// when the read/write time-out runs out (on the injectable clock).
TEST_F(push_client, rtmp_dials_the_server_and_gives_up_when_it_stays_silent) {
  tcp_listener server;
  platform::manual_clock clock;
  platform::set_clock(&clock);
  muxer_params p = usable_params(output_rtmp);
  p.url = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/live/x";
  std::unique_ptr<i_muxer> muxer = create_ffmpeg_muxer();
  std::atomic<int> result{1};
  std::thread pusher([&] { result = muxer->open(p); });

  int conn = server.accept_within(10000);
  EXPECT_GE(conn, 0) << "the push did not connect to the server";
  clock.advance_ms(4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result.load(), 1) << "gave up before the time-out";
  clock.advance_ms(2000);
  pusher.join();
  EXPECT_EQ(result.load(), -1);
  if (conn >= 0) ::close(conn);
  platform::set_clock(nullptr);
}

TEST_F(push_client, a_refused_rtsp_push_fails_to_open_and_waits_before_the_next_try) {
  int port;
  {
    tcp_listener closed;  // a port nobody listens on once this is gone
    port = closed.port;
  }
  muxer_params p = usable_params(output_rtsp);
  p.url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
  static const uint8_t block[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x14, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  muxer_slot slot;
  slot.set_params(p);
  EXPECT_EQ(slot.write_video(block, sizeof block, 2, 90000), -1);
  EXPECT_FALSE(slot.is_open());
  EXPECT_EQ(slot.open_retry_countdown(), open_retry_frames);
}

// An RTSP push target that answers every request with its own words in the
// status line, control bytes and a lone C1 byte among them: FFmpeg names the
// failed method with the server's reason, and the box's log shows that
// reason escaped.
TEST_F(push_client, a_push_server_words_reach_the_log_escaped) {
  tcp_listener server;
  std::thread target([&] {
    int conn = server.accept_within(10000);
    if (conn < 0) return;
    std::string in;
    char b[2048];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(conn, b, sizeof b, 0);
        if (n <= 0) break;
        in.append(b, size_t(n));
        continue;
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t cseq = head.find("CSeq: ");
      std::string seq = cseq == std::string::npos ? "1" : head.substr(cseq + 6, head.find("\r\n", cseq) - cseq - 6);
      std::string reply = "RTSP/1.0 454 No\x1b[2J\x9b" "2Jsession\x07\r\nCSeq: " + seq + "\r\n\r\n";
      if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(conn);
  });
  muxer_params p = usable_params(output_rtsp);
  p.url = "rtsp://127.0.0.1:" + std::to_string(server.port) + "/live";
  static const uint8_t block[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x14, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  install_ffmpeg_log();
  std::string log;
  {
    stdout_capture taken;
    muxer_slot slot;
    slot.set_params(p);
    EXPECT_EQ(slot.write_video(block, sizeof block, 2, 90000), -1);
    log = taken.text();
  }
  remove_ffmpeg_log();
  target.join();
  EXPECT_NE(log.find("failed: 454 No\\x1B[2J\\x9B2Jsession\\x07"), std::string::npos) << log;
  EXPECT_EQ(log.find_first_of("\x1b\x9b\x07"), std::string::npos) << log;
}

}  // namespace
