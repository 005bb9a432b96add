// encoderd with HTTP media clients that read far slower than the stream: they
// lose media, the process keeps its memory and a normal client is served.
#include "tests/net/encoderd_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Growth of the resident set above its settled level that the process must
// stay under while the slow clients read, with room for a sanitizer build.
constexpr long rss_growth_bound_kb = 48 * 1024;

}  // namespace

TEST(encoderd_slow_stream, clients_reading_2_kb_per_second_cannot_grow_the_process) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_venc_codec:96\n"
                        "g0_s0_venc_bitrate:16000\n"
                        "g0_s0_http_ts_enable:1\n"
                        "g0_s0_http_flv_enable:1\n"
                        "g0_s0_http_fmp4_enable:1\n"
                        "g0_s0_http_private_enable:1\n"
                        "g0_s4_http_mjpg_enable:1\n"))
      << box.proc.output();
  // The outputs run once the first encoding cycle is under way.
  std::string body;
  for (int i = 0; i < 40 && (curl_get(box.url("/0.ts"), body, 1) != 200 || body.empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_GT(body.size(), 0u) << "no MPEG-TS from stream 0";
  long base = box.settled_rss_kb();
  ASSERT_GT(base, 0);

  struct slow_client {
    const char* path;
    int fd = -1;
    size_t read = 0;
  };
  std::vector<slow_client> clients = {{"/0.ts"}, {"/0.flv"}, {"/0.mp4"}, {"/0.pte"}, {"/vi_preview.mjpg"}};
  for (auto& c : clients) {
    c.fd = loopback_connect(box.http_port, true);
    ASSERT_GE(c.fd, 0);
    std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: box\r\n\r\n";
    ASSERT_EQ(::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }

  // Each takes 2 KB a second: always a little progress, never the stream.
  long peak = base;
  int normal_status = -1;
  std::string normal_body;
  std::thread normal;
  auto start = clock_type::now();
  while (clock_type::now() - start < std::chrono::seconds(25)) {
    for (auto& c : clients) {
      char buf[2048];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) c.read += size_t(n);
    }
    if (!normal.joinable() && clock_type::now() - start > std::chrono::seconds(15))
      normal = std::thread([&] { normal_status = curl_get(box.url("/0.ts"), normal_body, 2); });
    peak = std::max(peak, box.rss_kb());
    if (peak - base > rss_growth_bound_kb) break;  // failed: stop before it takes the machine
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (normal.joinable()) normal.join();

  EXPECT_LE(peak - base, rss_growth_bound_kb) << "resident set grew from " << base << " kB to " << peak << " kB";
  // The normal client got a stream of TS packets while the slow ones lagged.
  EXPECT_GT(normal_body.size(), 100u * 188u);
  EXPECT_EQ(normal_body[0], 0x47);
  for (auto& c : clients) {
    EXPECT_GT(c.read, 0u) << c.path;
    ::close(c.fd);
  }
  EXPECT_TRUE(box.proc.running());
}
