// encoderd with a crowd of HTTP-TS viewers from one address, all reading as
// fast as the stream comes: every one keeps its stream for as long as it
// reads. One viewer that stops reading is ended by the write-stall rule, and
// the log says so.
#include "tests/net/encoderd_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// As many viewers as a loaded test machine takes in a few seconds, well
// beyond what one address is ever refused for.
constexpr int reader_count = 300;
const char* const reader_address = "127.0.0.2";

constexpr int stalled_count = 3;

// Streaming clients the log says the write-stall rule ended, over all its
// report lines.
int stall_ends_logged(const std::string& log) {
  const std::string line_start = "connections ended since the last report: ";
  const std::string kind = " streaming by the write stall";
  int total = 0;
  for (size_t at = log.find(line_start); at != std::string::npos; at = log.find(line_start, at + 1)) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at + line_start.size(), end == std::string::npos ? end : end - at - line_start.size());
    size_t item = 0;
    while (item < line.size()) {
      size_t next = line.find(", ", item);
      std::string entry = line.substr(item, next == std::string::npos ? next : next - item);
      if (entry.size() > kind.size() && entry.compare(entry.size() - kind.size(), kind.size(), kind) == 0)
        total += std::atoi(entry.c_str());
      item = next == std::string::npos ? line.size() : next + 2;
    }
  }
  return total;
}

struct reader {
  int fd = -1;
  size_t bytes = 0;
  size_t bytes_at_mark = 0;
  bool closed = false;
  double closed_after_s = 0;
};

}  // namespace

TEST(encoderd_many_readers, viewers_that_keep_up_keep_their_stream_and_a_stalled_one_is_ended_and_logged) {
  if (thread_sanitizer_build) GTEST_SKIP() << "hundreds of connection threads under ThreadSanitizer";
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_venc_bitrate:4000\n"
                        "g0_s0_http_ts_enable:1\n"))
      << box.proc.output();
  std::string body;
  for (int i = 0; i < 40 && (curl_get(box.url("/0.ts"), body, 1) != 200 || body.empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_GT(body.size(), 0u) << "no MPEG-TS from stream 0";

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  std::vector<reader> readers(reader_count);
  const std::string request = "GET /0.ts HTTP/1.1\r\nHost: box\r\n\r\n";
  auto start = clock_type::now();
  for (int i = 0; i < reader_count; ++i) {
    reader& r = readers[size_t(i)];
    r.fd = loopback_connect_from(reader_address, box.http_port, true);
    ASSERT_GE(r.fd, 0) << "reader " << i;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = uint32_t(i);
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, r.fd, &ev), 0);
  }
  // Those that stop reading: they ask like the others, then take nothing.
  // They stall at about the same moment, so all but the first are ended
  // within one report's span of it.
  std::vector<int> stalled;
  for (int i = 0; i < stalled_count; ++i) {
    int fd = loopback_connect_from(reader_address, box.http_port, false);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.push_back(fd);
  }

  // Requests go out once every reader is connected, as a crowd arrives.
  for (auto& r : readers)
    ASSERT_EQ(::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  for (int fd : stalled) ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));

  // Read everything as it comes, for well past the span in which a crowd
  // like this was once ended all at once.
  constexpr auto span = std::chrono::seconds(25);
  constexpr auto mark = std::chrono::seconds(18);
  bool marked = false;
  std::vector<epoll_event> events(256);
  char buf[65536];
  while (clock_type::now() - start < span) {
    int n = ::epoll_wait(ep, events.data(), int(events.size()), 200);
    for (int e = 0; e < n; ++e) {
      reader& r = readers[events[size_t(e)].data.u32];
      if (r.closed) continue;
      for (;;) {
        ssize_t got = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          r.bytes += size_t(got);
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        r.closed = true;
        r.closed_after_s = std::chrono::duration<double>(clock_type::now() - start).count();
        ::epoll_ctl(ep, EPOLL_CTL_DEL, r.fd, nullptr);
        break;
      }
    }
    if (!marked && clock_type::now() - start >= mark) {
      marked = true;
      for (auto& r : readers) r.bytes_at_mark = r.bytes;
    }
  }

  int closed = 0, starved = 0, short_of_stream = 0;
  double first_close = 0;
  for (auto& r : readers) {
    if (r.closed) {
      if (!closed++) first_close = r.closed_after_s;
    } else if (r.bytes <= r.bytes_at_mark) {
      ++starved;
    }
    if (r.bytes < 100u * 188u) ++short_of_stream;
  }
  EXPECT_EQ(closed, 0) << closed << " of " << reader_count << " readers that kept up were closed, the first after "
                       << first_close << " s\n"
                       << box.proc.output_for_a_failure();
  EXPECT_EQ(starved, 0) << starved << " open readers got nothing in the last seconds";
  EXPECT_EQ(short_of_stream, 0) << short_of_stream << " readers got less than 100 TS packets";
  // Gone before they could stall in turn: no limit ends them.
  for (auto& r : readers) ::close(r.fd);
  ::close(ep);

  // Every stalled reader has been ended, and the log told each of them,
  // though no connection ended after them.
  EXPECT_TRUE(box.proc.wait_for([&] { return stall_ends_logged(box.proc.output()) >= stalled_count; }, 40))
      << stall_ends_logged(box.proc.output()) << " of " << stalled_count << " ends logged\n"
      << box.proc.output_for_a_failure();
  EXPECT_EQ(stall_ends_logged(box.proc.output()), stalled_count);
  for (int fd : stalled) {
    // Ended already: what the box had sent before comes, then the end.
    timeval limit = {30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[65536];
    ssize_t got;
    do got = ::recv(fd, buf, sizeof buf, 0);
    while (got > 0 || (got < 0 && errno == EINTR));
    EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "a reader that took nothing is still open: " << std::strerror(errno);
    ::close(fd);
  }
  EXPECT_TRUE(box.proc.running());
}
