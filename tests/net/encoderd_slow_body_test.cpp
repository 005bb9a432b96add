// encoderd with a 1024-descriptor limit, attacked from several loopback
// addresses by requests whose body trickles in, TLS handshakes and RTSP
// interleaved frames that trickle in, large anonymous bodies and more
// connections from one address than its share of a full table: a normal
// client is served meanwhile, the process's descriptors, threads and memory
// stay bounded, and the request limit (which trickled bytes do not renew)
// closes the rest, but for the logged-in bodies, which are held to the idle
// limit.
#include "servers/net/conn_limits.h"
#include "tests/net/encoderd_run.h"
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int nofile = 1024;
// Growth of the resident set above its settled level while the attack runs:
// the stated bound (here the logged-in bodies, 10 MB, the anonymous small
// ones, 3 MB, and some 300 connection threads); the attack as first seen,
// with no caps, added some 700 MB. The address sanitizer's own bookkeeping
// of each thread and allocation needs more (up to 150 MB seen there).
constexpr long sanitizer_rss_growth_bound_kb = 192 * 1024;
constexpr long growth_bound_kb = growth_bound_for_build(sanitizer_rss_growth_bound_kb);

// Reads what has come (a refusal, a challenge) into got; true when the
// connection has ended.
bool peer_closed(int fd, std::string& got) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, size_t(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Writes what the peer takes within limit_ms; false when it ended the connection.
bool send_for(int fd, const std::string& bytes, int limit_ms = 3000) {
  size_t done = 0;
  auto until = clock_type::now() + std::chrono::milliseconds(limit_ms);
  while (done < bytes.size() && clock_type::now() < until) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string rtsp_describe(int port) {
  int fd = loopback_connect(port, false);
  if (fd < 0) return "";
  // A DESCRIBE that comes before the stream is described waits up to 15 s
  // for it.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The head, then the session description it announces.
  std::string reply;
  char buf[4096];
  ssize_t n;
  auto whole = [&reply] {
    size_t end = reply.find("\r\n\r\n");
    size_t length = reply.find("Content-Length: ");
    return end != std::string::npos && length != std::string::npos &&
           reply.size() >= end + 4 + size_t(std::atoi(reply.c_str() + length + 16));
  };
  while (!whole() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
  ::close(fd);
  return reply;
}

int curl_status(const std::vector<std::string>& options, const std::string& url, std::string& body) {
  std::string file = make_temp_dir("curl") + "/body";
  std::vector<std::string> argv{"curl", "-s", "--max-time", "5", "-o", file, "-w", "%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  std::string log;
  run_and_capture(argv, log, 15);
  body = read_whole_file(file);
  remove_tree(file.substr(0, file.rfind('/')));
  size_t digits = log.find_last_not_of("0123456789");
  return std::atoi(log.c_str() + (digits == std::string::npos ? 0 : digits + 1));
}

struct attack {
  const char* what;
  const char* source;
  int port;
  int count;
  std::string opening;  // sent at once
  std::string trickle;  // then one byte of it at a time, every 2 s
  std::vector<int> fds;
  std::vector<std::string> received;

  size_t open_count() {
    received.resize(fds.size());
    size_t n = 0;
    for (size_t i = 0; i < fds.size(); ++i) n += !peer_closed(fds[i], received[i]);
    return n;
  }
};

}  // namespace

TEST(encoderd_slow_body, trickled_requests_handshakes_and_frames_are_closed_and_cannot_take_the_box) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  const int https_port = free_tcp_port();
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\nhttps_enable:1\nhttps_port:0\n", nofile, nofile,
                        {"-s", std::to_string(https_port)}))
      << box.proc.output();
  box.put_web_file("small.js", "var small = 1;\n");
  ASSERT_NE(box.proc.output().find("https:" + std::to_string(https_port)), std::string::npos) << box.proc.output();
  // The stream is described before the attack begins, so that the DESCRIBE
  // made during it is judged on whether the server still answers.
  bool described = false;
  for (int tries = 0; tries < 12 && !described; ++tries)
    described = rtsp_describe(box.rtsp_port).find("\r\nm=") != std::string::npos;
  ASSERT_TRUE(described) << box.proc.output();
  long base_rss = box.settled_rss_kb();
  long base_threads = box.thread_count();
  ASSERT_GT(base_rss, 0);
  ASSERT_GT(base_threads, 0);

  const connection_caps caps = connection_caps_for(nofile);
  const std::string login = "Authorization: Basic YWRtaW46cHc=\r\n";  // admin:pw
  auto post = [](const std::string& headers, int length) {
    return "POST /get_version HTTP/1.1\r\nHost: box\r\n" + headers + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  const std::string client_hello = {0x16, 0x03, 0x01, 0x00, char(0xc8), 0x01, 0x00, 0x00, char(0xc4), 0x03, 0x03};
  const std::string frame = {'$', 0x00, char(0xff), char(0xff)};

  // Each kind from an address of its own, below the share of one address.
  attack anonymous{"anonymous 1 MiB bodies", "127.0.0.2", box.http_port, 60,
                   post("", 1048576) + std::string(1000000, 'a'), "", {}, {}};
  attack logged_in{"logged-in 1 MiB bodies", "127.0.0.3", box.http_port, 10,
                   post(login, 1048576) + std::string(1000000, 'a'), std::string(64, 'a'), {}, {}};
  attack small{"anonymous 60 kB bodies", "127.0.0.4", box.http_port, 60, post("", 60000) + std::string(50000, 'a'),
               std::string(64, 'a'), {}, {}};
  attack handshakes{"TLS handshakes", "127.0.0.5", https_port, 40, client_hello.substr(0, 1), client_hello.substr(1),
                    {}, {}};
  attack frames{"RTSP interleaved frames", "127.0.0.6", box.rtsp_port, 60, frame + std::string(1000, 'r'),
                std::string(64, 'r'), {}, {}};
  // And more silent connections from one address than its share of a full
  // table; all of them together leave room in the table.
  attack crowd{"one address's crowd", "127.0.0.7", box.http_port, caps.per_address + 50, "", "", {}, {}};
  // The handshakes come last: each of their reads waits 5 s at most.
  attack* attacks[] = {&anonymous, &logged_in, &small, &frames, &crowd, &handshakes};
  for (attack* a : attacks) {
    for (int i = 0; i < a->count; ++i) {
      int fd = loopback_connect_from(a->source, a->port, true);
      ASSERT_GE(fd, 0) << a->what;
      a->fds.push_back(fd);
    }
  }
  for (attack* a : attacks)
    for (int fd : a->fds) send_for(fd, a->opening);

  size_t crowd_open = 0;
  long peak_rss = base_rss, peak_threads = base_threads, peak_fds = box.fd_count();
  int http_status = -1, https_status = -1;
  std::string http_body, https_body, describe;
  auto start = clock_type::now();
  auto limit = std::chrono::milliseconds(request_timeout_ms);
  for (size_t step = 0; clock_type::now() - start < limit + std::chrono::seconds(6); ++step) {
    if (step % 2 == 1) {
      for (attack* a : attacks)
        if (!a->trickle.empty())
          for (int fd : a->fds) ::send(fd, a->trickle.data() + (step / 2) % a->trickle.size(), 1, MSG_NOSIGNAL);
    }
    if (step == 3) {
      crowd_open = crowd.open_count();
      http_status = curl_status({}, box.url("/small.js"), http_body);
      https_status = curl_status({"-k"}, "https://127.0.0.1:" + std::to_string(https_port) + "/small.js", https_body);
      describe = rtsp_describe(box.rtsp_port);
    }
    peak_rss = std::max(peak_rss, box.rss_kb());
    peak_threads = std::max(peak_threads, box.thread_count());
    peak_fds = std::max(peak_fds, box.fd_count());
    if (peak_rss - base_rss > growth_bound_kb) break;  // failed: stop before it takes the machine
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  std::printf("resident set %ld -> %ld kB, threads %ld -> %ld, descriptors at most %ld\n", base_rss, peak_rss,
              base_threads, peak_threads, peak_fds);
  // A normal client was served over HTTP, HTTPS and RTSP all along.
  EXPECT_EQ(http_status, 200);
  EXPECT_EQ(http_body, "var small = 1;\n");
  EXPECT_EQ(https_status, 200);
  EXPECT_EQ(https_body, "var small = 1;\n");
  EXPECT_EQ(describe.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << describe;
  EXPECT_NE(describe.find("\r\n\r\nv=0\r\n"), std::string::npos) << describe;
  // Bodies that need a login their heads did not prove were never waited for.
  anonymous.open_count();
  for (const std::string& reply : anonymous.received) EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
  // With room in the table, one address held more than its share.
  EXPECT_GT(crowd_open, size_t(caps.per_address));
  // What the process held stayed bounded.
  EXPECT_LT(peak_fds, nofile);
  EXPECT_LE(peak_threads - base_threads, caps.total);
  EXPECT_LE(peak_rss - base_rss, growth_bound_kb) << "resident set grew from " << base_rss << " kB to " << peak_rss;
  // Whatever trickled in was closed at the request limit; a body whose head
  // proved the login comes in as slowly as the idle limit lets it.
  for (attack* a : attacks) {
    if (a == &logged_in) continue;
    EXPECT_EQ(a->open_count(), 0u) << a->what;
  }
  EXPECT_EQ(logged_in.open_count(), size_t(logged_in.count));
  for (attack* a : attacks)
    for (int fd : a->fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(box.thread_count(), base_threads + 8);
  EXPECT_TRUE(box.proc.running());
}
