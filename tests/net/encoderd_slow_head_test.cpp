// encoderd started with a low descriptor limit and attacked with hundreds of
// connections that send their request head a byte at a time or nothing at
// all: web and RTSP service go on, and the real head limit closes them.
#include "servers/net/conn_limits.h"
#include "tests/net/encoderd_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

bool peer_closed(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string rtsp_options(int port) { return rtsp_options_reply(loopback_connect(port, false)); }

}  // namespace

TEST(encoderd_slow_head, slow_and_silent_connections_neither_stop_service_nor_stay) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "hard descriptor limit too low here";
  encoderd_run box;
  ASSERT_TRUE(box.start("", 1024)) << box.proc.output();
  box.put_web_file("small.js", "var small = 1;\n");

  // Start-up raised the soft limit to the hard one and said so.
  std::string hard = std::to_string((unsigned long long)own.rlim_max);
  EXPECT_NE(box.proc.output().find("open files limit 1024, raised to " + hard + " (hard limit " + hard + ")"),
            std::string::npos)
      << box.proc.output();
  std::ifstream limits("/proc/" + std::to_string(box.proc.pid) + "/limits");
  std::string line, open_files;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) open_files = line;
  EXPECT_TRUE(std::regex_search(open_files, std::regex("Max open files +" + hard + " +" + hard + " ")))
      << open_files;

  // 300 dribblers and 100 silent connections on each server: more than the
  // descriptors the process started with. They come from four addresses,
  // none of them the normal client's, so that the cap on one address's
  // connections lets them all in and the head limit is what closes them.
  std::vector<int> dribblers, silent;
  int n = 0;
  auto next_source = [&n] { return "127.0.0." + std::to_string(2 + n++ % 4); };
  for (int port : {box.http_port, box.rtsp_port}) {
    for (int i = 0; i < 300; ++i) {
      int fd = loopback_connect_from(next_source(), port, true);
      ASSERT_GE(fd, 0);
      dribblers.push_back(fd);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = loopback_connect_from(next_source(), port, true);
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
  }

  const std::string head = "GET /small.js HTTP/1.1\r\nHost: box\r\nX-Slow: ";
  int normal_status = -1;
  std::string normal_body, rtsp_reply;
  auto start = clock_type::now();
  auto limit = std::chrono::milliseconds(request_timeout_ms);
  for (size_t step = 0; clock_type::now() - start < limit + std::chrono::seconds(5); ++step) {
    for (int fd : dribblers) ::send(fd, head.data() + step % head.size(), 1, MSG_NOSIGNAL);
    if (step == 2) {
      normal_status = curl_get(box.url("/small.js"), normal_body, 5);
      rtsp_reply = rtsp_options(box.rtsp_port);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  EXPECT_EQ(normal_status, 200);
  EXPECT_EQ(normal_body, "var small = 1;\n");
  EXPECT_EQ(rtsp_reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << rtsp_reply;
  size_t open_dribblers = 0, open_silent = 0;
  for (int fd : dribblers) open_dribblers += !peer_closed(fd);
  for (int fd : silent) open_silent += !peer_closed(fd);
  EXPECT_EQ(open_dribblers, 0u);
  EXPECT_EQ(open_silent, 0u);
  for (int fd : dribblers) ::close(fd);
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(box.proc.running());
}
