// encoderd under clients that ask for far more than they take: the process
// keeps its memory and goes on serving a normal client.
#include "tests/net/encoderd_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Growth of the resident set above the level before the attack that the
// process must stay under.
constexpr long rss_growth_bound_kb = 96 * 1024;

}  // namespace

TEST(encoderd_backlog, pipelined_requests_for_a_large_file_that_are_never_read_do_not_grow_the_process) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  encoderd_run box;
  ASSERT_TRUE(box.start("")) << box.proc.output();
  box.put_web_file("big.js", std::string(4 * 1024 * 1024, 'j'));
  box.put_web_file("small.js", "var small = 1;\n");

  long base = box.settled_rss_kb();
  ASSERT_GT(base, 0);

  // Four connections pipeline 300 requests each and never read.
  std::string request = "GET /big.js HTTP/1.1\r\nHost: box\r\n\r\n";
  std::string all;
  for (int i = 0; i < 300; ++i) all += request;
  struct attacker {
    int fd;
    size_t sent = 0;
  };
  std::vector<attacker> attackers;
  for (int i = 0; i < 4; ++i) {
    int fd = loopback_connect(box.http_port, true);
    ASSERT_GE(fd, 0);
    attackers.push_back({fd});
  }

  int normal_status = -1;
  std::string normal_body;
  std::thread normal;
  long peak = base;
  auto start = clock_type::now();
  while (clock_type::now() - start < std::chrono::seconds(9)) {
    for (auto& a : attackers) {
      while (a.sent < all.size()) {
        ssize_t n = ::send(a.fd, all.data() + a.sent, all.size() - a.sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        a.sent += size_t(n);
      }
    }
    if (!normal.joinable() && clock_type::now() - start > std::chrono::seconds(3))
      normal = std::thread([&] { normal_status = curl_get(box.url("/small.js"), normal_body, 5); });
    peak = std::max(peak, box.rss_kb());
    if (peak - base > rss_growth_bound_kb) break;  // failed: stop before it takes the machine
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (normal.joinable()) normal.join();
  for (auto& a : attackers) ::close(a.fd);

  EXPECT_LE(peak - base, rss_growth_bound_kb) << "resident set grew from " << base << " kB to " << peak << " kB";
  EXPECT_EQ(normal_status, 200);
  EXPECT_EQ(normal_body, "var small = 1;\n");
  EXPECT_TRUE(box.proc.running());
}
