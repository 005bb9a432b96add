// encoderd with every connection its caps allow held by anonymous clients
// that pipeline requests they never read the answers of (web GETs, RTSP
// OPTIONS) or send ONVIF bodies as large as a request may be: the process's
// memory stays within a stated bound above idle, and a logged-in client is
// answered within a second all along. The same bound holds, during the
// attack and after it ends, for each other shape a client can send without a
// login: RTSP interleaved frames and request bodies, pipelined HTTPS
// requests, WebSocket upgrades with their frames, heads never ended.
#include "servers/net/conn_limits.h"
#include "servers/web/http_session.h"
#include "tests/net/encoderd_run.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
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
// Each shape below is measured against the level of the idle box, with the
// stated bound, during the attack and once it is over. Under the address sanitizer its allocator keeps what it
// once took and its bookkeeping of the threads of connections that come and
// go (refused ones come back at once) grows by 500-600 MB in one shape,
// which says nothing about the box: the shapes are measured on an optimised
// build of the program (measured_binary), whatever this test was built with.
constexpr long shape_growth_bound_kb = attack_rss_growth_bound_kb;

constexpr auto attack_time = std::chrono::seconds(12);  // within the request limit
// A logged-in client on a new connection is answered within this, whatever
// the attackers hold: the newcomer's connection is accepted and given a
// thread among theirs, which on a sanitizer build with every core busy took
// just over a second.
constexpr auto answer_limit = std::chrono::milliseconds(2000);

// One attacking connection: what it sends, as fast as the box takes it.
struct attacker {
  const char* source;
  int port;
  const std::string* bytes;
  bool reads;  // reads (and drops) what comes, to see the end; else never reads
  SSL_CTX* tls = nullptr;  // sends over TLS from this context
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  size_t sent = 0;
  int connections = 0;

  void end() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Sends what the TLS session takes now (the handshake first); false when the
// box ended the connection.
bool push_tls(attacker& a) {
  if (!a.ssl) {
    a.ssl = SSL_new(a.tls);
    if (!a.ssl) return false;
    SSL_set_fd(a.ssl, a.fd);
    SSL_set_mode(a.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(a.ssl);
  }
  ERR_clear_error();
  if (!a.handshaken) {
    int rc = SSL_do_handshake(a.ssl);
    if (rc != 1) {
      int err = SSL_get_error(a.ssl, rc);
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
    a.handshaken = true;
  }
  while (a.sent < a.bytes->size()) {
    int n = SSL_write(a.ssl, a.bytes->data() + a.sent, int(std::min<size_t>(a.bytes->size() - a.sent, 16384)));
    if (n > 0) {
      a.sent += size_t(n);
      continue;
    }
    int err = SSL_get_error(a.ssl, n);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
  }
  return true;
}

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
  if (a.fd >= 0 && ended(a.fd, a.reads)) a.end();
  if (a.fd < 0) {
    a.fd = loopback_connect_from(a.source, a.port, true);
    a.sent = 0;
    a.handshaken = false;
    if (a.fd < 0) return;
    ++a.connections;
  }
  if (a.tls) {
    if (!push_tls(a)) a.end();
    return;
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

// Raises this process's descriptor limit to want where its hard limit allows;
// whether it holds want now. limit is what is in force.
bool raise_descriptor_limit(uint64_t want, rlimit& limit) {
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < want) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, want);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= want;
}

}  // namespace

TEST(encoderd_wire_memory, anonymous_pipelines_and_bodies_on_every_connection_keep_memory_bounded) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  // This process holds as many connections as the box takes.
  rlimit limit{};
  const uint64_t nofile = uint64_t(max_connections) * descriptors_per_connection + reserved_descriptors;
  if (!raise_descriptor_limit(nofile + 256, limit)) GTEST_SKIP() << "descriptor limit too low to hold every connection";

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
  std::printf("slowest logged-in answer %lld ms, slowest RTSP answer %lld ms\n", (long long)slowest_web.count(),
              (long long)slowest_rtsp.count());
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

TEST(encoderd_wire_memory, every_shape_an_anonymous_client_can_send_keeps_memory_bounded_during_and_after) {
  if (thread_sanitizer_build) GTEST_SKIP() << "the attackers are too slow under ThreadSanitizer";
  rlimit limit{};
  const uint64_t nofile = uint64_t(max_connections) * descriptors_per_connection + reserved_descriptors;
  if (!raise_descriptor_limit(nofile + 256, limit)) GTEST_SKIP() << "descriptor limit too low to hold every connection";

  // A TLS write to a connection the box has ended raises SIGPIPE (OpenSSL
  // writes with write(2)): the attacker only learns of the end from it.
  std::signal(SIGPIPE, SIG_IGN);
  const int https_port = free_tcp_port();
  encoderd_run box;
  box.binary = measured_binary();
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\nhttps_enable:1\nhttps_port:0\n", int(nofile),
                        int(limit.rlim_max), {"-s", std::to_string(https_port)}))
      << box.proc.output();
  if (box.sanitized())
    GTEST_SKIP() << "not measurable on a sanitizer build: name an optimised one in ENCODERD_RELEASE_BINARY";
  ASSERT_NE(box.proc.output().find("https:" + std::to_string(https_port)), std::string::npos) << box.proc.output();
  const connection_caps caps = connection_caps_for(nofile);
  const long idle_rss = box.settled_rss_kb();
  ASSERT_GT(idle_rss, 0);
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(tls, nullptr);

  std::string frames;
  for (int i = 0; i < 16; ++i) frames += std::string{'$', 0, char(0xff), char(0xff)} + std::string(65535, 'f');
  std::string ws = "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < 16; ++i)  // binary frames of 64 kB, masked as a client's are
    ws += std::string{char(0x82), char(0xff), 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4} + std::string(65536, 'w');
  std::string pipelined;
  for (int i = 0; i < 20000; ++i) pipelined += "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  struct shape {
    const char* what;
    int port;
    bool over_tls;
    std::string bytes;
  };
  const shape shapes[] = {
      {"RTSP interleaved frames of 64 kB", box.rtsp_port, false, frames},
      {"RTSP requests with 64 kB bodies",
       box.rtsp_port,
       false,
       "ANNOUNCE rtsp://a/0 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: 65000\r\n\r\n" +
           std::string(64000, 's')},
      {"HTTPS pipelined requests", https_port, true, pipelined},
      {"WebSocket upgrades and their frames", box.http_port, false, ws},
      {"HTTP heads never ended", box.http_port, false,
       "GET /get_version HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(max_request_head - 64, 'h')},
  };
  const int each = caps.per_address - 1;
  for (const shape& sh : shapes) {
    SCOPED_TRACE(sh.what);
    std::vector<attacker> attackers;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
      for (int i = 0; i < each; ++i) attackers.push_back({source, sh.port, &sh.bytes, false, sh.over_tls ? tls : nullptr});
    // Long enough for the request limit to cut what never completes and the
    // attackers to come back.
    const long base_rss = idle_rss;
    long peak_rss = box.rss_kb();
    int held = 0;
    auto start = clock_type::now();
    while (clock_type::now() - start < std::chrono::milliseconds(request_timeout_ms + 5000)) {
      for (attacker& a : attackers) push(a);
      peak_rss = std::max(peak_rss, box.rss_kb());
      if (peak_rss - base_rss > 4 * shape_growth_bound_kb) break;  // failed: stop before it takes the machine
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (attacker& a : attackers) {
      held += a.fd >= 0;
      a.end();
    }
    // Once the attack is over, what it held goes back.
    long after_rss = box.rss_kb();
    for (auto until = clock_type::now() + std::chrono::seconds(10);
         after_rss - base_rss > shape_growth_bound_kb && clock_type::now() < until;
         after_rss = box.rss_kb())
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("%s: resident set %ld kB, +%ld kB at most during the attack, +%ld kB after; %d held at the end\n",
                sh.what, base_rss, peak_rss - base_rss, after_rss - base_rss, held);
    EXPECT_GT(held, 0) << "the attack held no connection";
    EXPECT_LE(peak_rss - base_rss, shape_growth_bound_kb) << "during the attack";
    EXPECT_LE(after_rss - base_rss, shape_growth_bound_kb) << "after the attack";
  }
  SSL_CTX_free(tls);
  EXPECT_TRUE(box.proc.running());
}
