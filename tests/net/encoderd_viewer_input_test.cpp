// encoderd streaming MPEG-TS to viewers that send something after their
// request (a stray line end, a byte): each keeps its stream as long as one
// that sends nothing, well past the time a request head may take.
#include "tests/net/encoderd_run.h"
#include "tests/net/small_table.h"
#include "tests/net/net_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(encoderd_viewer_input, viewers_that_send_bytes_after_their_request_keep_playing) {
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_http_ts_enable:1\n")) << box.proc.output();
  std::string body;
  for (int i = 0; i < 80 && (curl_get(box.url("/0.ts"), body, 1) != 200 || body.empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_FALSE(body.empty()) << box.proc.output();

  struct viewer {
    const char* what;
    std::string after_request;  // sent 2 s after the request
    int fd = -1;
    size_t bytes = 0;
    bool open = true;
  };
  std::vector<viewer> viewers = {
      {"one that sends nothing", ""},
      {"one that sends a line end", "\r\n"},
      {"one that sends a byte", "x"},
      {"one that sends a request behind it", "GET /get_version HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (viewer& v : viewers) {
    v.fd = loopback_connect_from("127.0.0.1", box.http_port, true);
    ASSERT_GE(v.fd, 0);
    write_all(v.fd, "GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  // Past the time a request head may take, several times over.
  const auto start = std::chrono::steady_clock::now();
  bool sent = false;
  std::vector<size_t> at_50s(viewers.size(), 0);
  bool counted_50s = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!sent && elapsed >= std::chrono::seconds(2)) {
      for (viewer& v : viewers)
        if (!v.after_request.empty()) write_all(v.fd, v.after_request);
      sent = true;
    }
    for (viewer& v : viewers)
      if (v.open) v.open = drain(v.fd, v.bytes);
    if (!counted_50s && elapsed >= std::chrono::seconds(50)) {
      for (size_t i = 0; i < viewers.size(); ++i) at_50s[i] = viewers[i].bytes;
      counted_50s = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 0; i < viewers.size(); ++i) {
    SCOPED_TRACE(viewers[i].what);
    EXPECT_TRUE(viewers[i].open);
    // The stream still comes: bytes in the last ten seconds.
    EXPECT_GT(viewers[i].bytes, at_50s[i]);
    ::close(viewers[i].fd);
  }
  EXPECT_TRUE(box.proc.running());
}
