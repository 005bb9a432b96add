// What a client sends while its server is behind: the connection reads only
// a little ahead of the server, and what a client that has gone sent but the
// server had not yet taken up is dropped.
#include "servers/net/conn_admission.h"
#include "servers/net/tcp_service.h"
#include "servers/net/tls_context.h"
#include "tests/net/net_test_util.h"
#include "tests/net/tls_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

class input_bound : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    set_listen_address("127.0.0.1");
  }
  void TearDown() override {
    free_tls_context();
    set_listen_address("");
    host_fixture::TearDown();
  }
};

// Holds the dispatcher in the first data event it delivers until opened.
class gate {
 public:
  void hold_here() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (used_) return;
    used_ = true;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false, held_ = false, open_ = false;
};

char pattern_at(size_t i) { return char('a' + (i / 7) % 26); }

// A service on port (its TLS listener when tls) whose dispatcher stops at the
// first data event until stuck lets it go.
std::unique_ptr<tcp_service> stuck_service(recording_handler& handler, gate& stuck, int port, bool tls) {
  auto service = create_tcp_service();
  service->set_handle(&handler);
  handler.hook = [&stuck](const recorded_event& e) {
    if (e.kind == 'd') stuck.hold_here();
  };
  bool started = tls ? service->start(0, 0, port, 0) : service->start(port, 0, 0, 0);
  return started ? std::move(service) : nullptr;
}

}  // namespace

TEST_F(input_bound, a_client_cannot_queue_more_than_a_little_ahead_of_a_server_that_is_behind) {
  ::mkdir(real("/box").c_str(), 0755);
  ASSERT_TRUE(write_self_signed(real("/box/public.crt"), real("/box/private.key")));
  // As much as the connection takes in two seconds, of 64 MiB.
  const size_t total = 64u << 20;
  std::string bytes(total, '\0');
  for (size_t i = 0; i < total; ++i) bytes[i] = pattern_at(i);

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    recording_handler handler;
    gate stuck;
    int port = free_port();
    auto service = stuck_service(handler, stuck, port, tls);
    ASSERT_TRUE(service);

    tls_client secure;
    int fd = tls ? (secure.connect(port) ? secure.fd : -1) : connect_client(port);
    ASSERT_GE(fd, 0);
    int small = 65536;  // a fixed send buffer: what this side holds is known
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    timeval stalled{0, 300000};  // a write the server does not take ends the writing
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
    auto write_piece = [&](size_t at, size_t n) -> size_t {
      if (tls) return secure.write(bytes.substr(at, n)) ? n : 0;
      ssize_t r = ::send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
      return r > 0 ? size_t(r) : 0;
    };
    ASSERT_EQ(write_piece(0, 1), 1u);
    ASSERT_TRUE(stuck.wait_held());

    size_t written = 1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (written < total && std::chrono::steady_clock::now() < until) {
      size_t n = write_piece(written, std::min<size_t>(16384, total - written));
      if (n == 0) break;
      written += n;
    }
    // The socket buffers of both ends (the server's has not grown: nothing
    // is read from it) and a few chunks the connection read ahead; without a
    // bound, the connection reads all of it into its server's queue.
    EXPECT_LT(written, size_t(4u << 20)) << "taken in while the server was behind";

    // Nothing is lost: once the server goes on, all of it arrives, in order.
    stuck.open();
    ASSERT_TRUE(handler.wait(
        [&](const std::vector<recorded_event>& ev) {
          size_t n = 0;
          for (auto& e : ev) n += e.kind == 'd' ? e.bytes.size() : 0;
          return n >= written;
        },
        20000));
    auto ids = handler.ids('a');
    ASSERT_EQ(ids.size(), 1u);
    std::string got = handler.data_of(ids[0]);
    EXPECT_TRUE(got.compare(0, written, bytes, 0, written) == 0) << "the bytes came changed or out of order";
    if (tls) {
      SSL_shutdown(secure.ssl);
      ERR_clear_error();
    }
    ::close(fd);
    secure.fd = -1;
    EXPECT_TRUE(handler.wait_count('c', 1));
  }
}

TEST_F(input_bound, what_a_closed_connection_sent_and_was_not_yet_taken_up_is_dropped) {
  recording_handler handler;
  gate stuck;
  int port = free_port();
  auto service = stuck_service(handler, stuck, port, false);
  ASSERT_TRUE(service);

  int busy = connect_client(port);
  ASSERT_GE(busy, 0);
  write_all(busy, "first");
  ASSERT_TRUE(stuck.wait_held());
  // Requests from a client that leaves while the server is busy elsewhere:
  // it resets the connection (a half-close would still be answered).
  int gone = connect_client(port);
  ASSERT_GE(gone, 0);
  for (int waited = 0; admitted_connections() < 2 && waited < 10000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write_all(gone, "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  linger reset{1, 0};
  ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(gone);
  // Its connection thread has seen the end once its place is given back.
  for (int waited = 0; admitted_connections() > 1 && waited < 10000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(admitted_connections(), 1);
  stuck.open();

  ASSERT_TRUE(handler.wait_count('c', 1));
  auto events = handler.events();
  conn_id gone_id = 0;
  std::string kinds;
  for (auto& e : events)
    if (e.kind == 'a' && e.id != events.front().id) gone_id = e.id;
  ASSERT_NE(gone_id, 0u);
  for (auto& e : events)
    if (e.id == gone_id) kinds += e.kind;
  EXPECT_EQ(kinds, "ac") << "the requests of a client that had gone were handed on";
  // The client still there is served as before.
  write_all(busy, "second");
  conn_id busy_id = events.front().id;
  EXPECT_TRUE(handler.wait([&](const std::vector<recorded_event>& ev) {
    std::string got;
    for (auto& e : ev)
      if (e.kind == 'd' && e.id == busy_id) got += e.bytes;
    return got == "firstsecond";
  }));
  ::close(busy);
}
