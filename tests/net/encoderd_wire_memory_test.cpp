// encoderd with every connection its caps allow held by anonymous clients
// that pipeline requests they never read the answers of (web GETs, RTSP
// OPTIONS) or send ONVIF bodies as large as a request may be: the process's
// memory stays within a stated bound above idle, and a logged-in client is
// answered within a second all along.
#include "servers/net/conn_limits.h"
#include "tests/net/encoderd_run.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The address sanitizer keeps some 300 kB of its own for each of the 1024
// connection threads (300 MB measured in all).
constexpr long sanitizer_rss_growth_bound_kb = 384 * 1024;
constexpr long growth_bound_kb = growth_bound_for_build(sanitizer_rss_growth_bound_kb);

constexpr auto attack_time = std::chrono::seconds(12);  // within the request limit
constexpr auto answer_limit = std::chrono::milliseconds(1000);

// One attacking connection: what it sends, as fast as the box takes it.
struct attacker {
  const char* source;
  int port;
  const std::string* bytes;
  bool reads;  // reads (and drops) what comes, to see the end; else never reads
  int fd = -1;
  size_t sent = 0;
  int connections = 0;
};

bool ended(int fd, bool reads) {
  if (!reads) return false;  // a client that never reads learns of the end by its sends
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Sends what the socket takes now; reconnects once the box has closed the
// connection, so that the place is taken again.
void push(attacker& a) {
  if (a.fd >= 0 && ended(a.fd, a.reads)) {
    ::close(a.fd);
    a.fd = -1;
  }
  if (a.fd < 0) {
    a.fd = loopback_connect_from(a.source, a.port, true);
    a.sent = 0;
    if (a.fd < 0) return;
    ++a.connections;
  }
  while (a.sent < a.bytes->size()) {
    ssize_t n = ::send(a.fd, a.bytes->data() + a.sent, a.bytes->size() - a.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      a.sent += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    ::close(a.fd);  // ended by the box
    a.fd = -1;
    return;
  }
}

// A request on a connection of its own: the reply up to `until`, or what
// came within 5 s; elapsed set to how long the answer took.
std::string ask(int port, const std::string& request, const std::string& until, std::chrono::milliseconds& elapsed) {
  auto start = clock_type::now();
  std::string got;
  int fd = loopback_connect(port, false);
  if (fd >= 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (got.find(until) == std::string::npos && clock_type::now() - start < std::chrono::seconds(5)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    ::close(fd);
  }
  elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
  return got;
}

}  // namespace

TEST(encoderd_wire_memory, anonymous_pipelines_and_bodies_on_every_connection_keep_memory_bounded) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  // This process holds as many connections as the box takes.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const uint64_t nofile = uint64_t(max_connections) * descriptors_per_connection + reserved_descriptors;
  if (limit.rlim_cur < nofile + 256) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, nofile + 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < nofile + 256) GTEST_SKIP() << "descriptor limit too low to hold every connection";

  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\n", int(nofile), int(limit.rlim_max)))
      << box.proc.output();
  const connection_caps caps = connection_caps_for(nofile);
  ASSERT_EQ(caps.total, max_connections);
  long base_rss = box.settled_rss_kb();
  ASSERT_GT(base_rss, 0);

  std::string gets, options;
  for (int i = 0; i < 20000; ++i) gets += "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < 10000; ++i) options += "OPTIONS rtsp://a/0 RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
  auto onvif_post = [](size_t length) {
    return "POST /onvif/device_service HTTP/1.1\r\nHost: a\r\nContent-Type: application/soap+xml\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n" + std::string(length - 1, 'x');
  };
  const std::string large_body = onvif_post(1048576);
  const std::string small_body = onvif_post(60000);

  // Four addresses, each up to its share but for one place, which leaves
  // room for the logged-in client; the bodies' connections come back as
  // soon as the box ends them.
  struct group {
    const char* source;
    int port;
    const std::string* bytes;
    bool reads;
    int count;
  };
  const int each = caps.per_address - 1;
  const group groups[] = {
      {"127.0.0.2", box.http_port, &gets, false, each},
      {"127.0.0.3", box.rtsp_port, &options, false, each},
      {"127.0.0.4", box.http_port, &large_body, true, each / 2},
      {"127.0.0.4", box.http_port, &small_body, true, each - each / 2},
      {"127.0.0.5", box.http_port, &small_body, true, each / 2},
      {"127.0.0.5", box.http_port, &gets, false, each - each / 2},
  };
  std::vector<attacker> attackers;
  for (const group& g : groups)
    for (int i = 0; i < g.count; ++i) attackers.push_back({g.source, g.port, g.bytes, g.reads});

  const std::string version_request =
      "GET /get_version HTTP/1.1\r\nHost: box\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n";  // admin:pw
  const std::string version_end = "</version>\r\n";
  const std::string options_request = "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 7\r\n\r\n";
  std::vector<std::string> web_answers, rtsp_answers;
  std::chrono::milliseconds slowest_web{0}, slowest_rtsp{0};

  long peak_rss = base_rss;
  long base_threads = box.thread_count(), peak_threads = base_threads;
  auto start = clock_type::now();
  for (int step = 0; clock_type::now() - start < attack_time; ++step) {
    for (attacker& a : attackers) push(a);
    peak_rss = std::max(peak_rss, box.rss_kb());
    peak_threads = std::max(peak_threads, box.thread_count());
    if (step % 8 == 7) {
      std::chrono::milliseconds took;
      std::string got = ask(box.http_port, version_request, version_end, took);
      web_answers.push_back(got);
      slowest_web = std::max(slowest_web, took);
      got = ask(box.rtsp_port, options_request, "\r\n\r\n", took);
      rtsp_answers.push_back(got);
      slowest_rtsp = std::max(slowest_rtsp, took);
    }
    if (peak_rss - base_rss > 4 * growth_bound_kb) break;  // failed: stop before it takes the machine
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  int held = 0, made = 0;
  for (attacker& a : attackers) {
    held += a.fd >= 0;
    made += a.connections;
  }
  for (attacker& a : attackers)
    if (a.fd >= 0) ::close(a.fd);

  std::printf("resident set %ld -> %ld kB (+%ld kB), threads %ld -> %ld, %d connections held at the end, %d made\n",
              base_rss, peak_rss, peak_rss - base_rss, base_threads, peak_threads, held, made);
  EXPECT_LE(peak_rss - base_rss, growth_bound_kb) << "resident set grew from " << base_rss << " kB to " << peak_rss;
  EXPECT_GE(held, int(attackers.size()) * 3 / 4) << "the attack did not hold the connections";
  ASSERT_FALSE(web_answers.empty());
  for (const std::string& got : web_answers) {
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find(version_end), std::string::npos) << got;
  }
  for (const std::string& got : rtsp_answers) EXPECT_EQ(got.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_LE(slowest_web.count(), answer_limit.count()) << "a logged-in request waited behind the attack";
  EXPECT_LE(slowest_rtsp.count(), answer_limit.count()) << "an RTSP request waited behind the attack";
  EXPECT_TRUE(box.proc.running());
}
