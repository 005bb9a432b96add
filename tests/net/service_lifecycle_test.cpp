// Start, stop and restart of a service, listen addresses, and connections
// that outlive a stop or stop reading.
#include "servers/net/accept_service.h"
#include "servers/net/net_counters.h"
#include "tests/net/net_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class service_lifecycle : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    set_listen_address("127.0.0.1");
  }
  void TearDown() override {
    set_listen_address("");
    host_fixture::TearDown();
  }
};

int connect_v6_loopback(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST_F(service_lifecycle, stop_keeps_established_connections_and_start_works_again) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c = connect_client(port);
  ASSERT_TRUE(handler.wait_count('a', 1));

  service->stop();
  EXPECT_EQ(connect_client(port), -1);  // no longer listening
  pollfd p{c, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // still connected
  service->close_all();
  EXPECT_TRUE(wait_peer_closed(c));
  ::close(c);

  ASSERT_TRUE(service->start(port, 0, 0, 0));
  c = connect_client(port);
  EXPECT_TRUE(handler.wait_count('a', 2));
  ::close(c);
}

TEST_F(service_lifecycle, stop_returns_while_a_handler_is_blocked) {
  recording_handler handler;
  std::mutex gate;
  gate.lock();
  handler.hook = [&](const recorded_event& e) {
    if (e.kind == 'd') {
      gate.lock();  // blocks the dispatcher until the test lets go
      gate.unlock();
    }
  };
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c = connect_client(port);
  write_all(c, "x");
  ASSERT_TRUE(handler.wait_count('d', 1));
  service->stop();  // gives up on the dispatcher and returns
  EXPECT_FALSE(service->start(port, 0, 0, 0)) << "started beside a dispatcher that still runs";
  gate.unlock();
  ::close(c);
  // Once the dispatcher has ended, the service starts again on the same port.
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    started = service->start(port, 0, 0, 0);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);
  int again = connect_client(port);
  EXPECT_TRUE(handler.wait_count('a', 2));
  ::close(again);
  service.reset();  // waits for every thread
}

TEST_F(service_lifecycle, an_ipv6_listen_address_binds_ipv6_only) {
  set_listen_address("::1");
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c6 = connect_v6_loopback(port);
  ASSERT_GE(c6, 0);
  EXPECT_EQ(connect_client(port), -1);
  write_all(c6, "v6");
  ASSERT_TRUE(handler.wait_count('d', 1));
  EXPECT_EQ(handler.events()[1].peer, "::1");
  ::close(c6);
}

TEST_F(service_lifecycle, a_peer_that_stops_reading_is_dropped_once_writes_stall_and_no_other) {
  recording_handler handler;
  // Replies for the slow client, so queued from the dispatcher (stream data
  // from other threads would stop at the media limit).
  std::string block(1 << 20, 's');
  std::atomic<conn_id> reply_to{0};
  auto service = create_tcp_service();
  service->set_handle(&handler);
  handler.hook = [&](const recorded_event& e) {
    if (e.kind == 'd' && e.id == reply_to.load())
      for (int i = 0; i < 8; ++i) service->send_pieces(e.id, block.data(), block.size());
  };
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  // Never reads, with a small window so the server's writes stall soon.
  int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(handler.wait_count('a', 1));
  int slow = connect_client(port);  // reads, but only later and in small bites
  ASSERT_TRUE(handler.wait_count('a', 2));
  conn_id stalled_id = handler.ids('a')[0];
  conn_id slow_id = handler.ids('a')[1];

  for (int i = 0; i < 8; ++i) service->send_pieces(stalled_id, block.data(), block.size());
  // Five seconds without write progress end the connection.
  ASSERT_TRUE(handler.wait_count('c', 1, 30000));
  EXPECT_EQ(handler.ids('c')[0], stalled_id);

  // The slow client has been connected longer than the stall limit by now:
  // a brief backlog must not count its quiet past as a stall.
  reply_to = slow_id;
  write_all(slow, "go");
  std::string got;
  while (got.size() < 8u * block.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string part = read_bytes(slow, 65536, 5000);
    if (part.empty()) break;
    got += part;
  }
  EXPECT_EQ(got.size(), 8u * block.size());
  EXPECT_EQ(handler.ids('c').size(), 1u);
  ::close(stalled);
  ::close(slow);
}

namespace {

// The stat file of a thread of this process found by the start of its name,
// opened now so it can be read while no descriptor is left; -1 when none.
int open_thread_stat(const std::string& name_prefix) {
  DIR* dir = ::opendir("/proc/self/task");
  int fd = -1;
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(name_prefix, 0) == 0) fd = ::open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (dir) ::closedir(dir);
  return fd;
}

// User plus system CPU ticks from a thread's stat file.
long cpu_ticks(int stat_fd) {
  char buf[1024];
  ssize_t n = ::pread(stat_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* after_name = std::strrchr(buf, ')');
  if (!after_name) return -1;
  // Fields after the name: state and ten counters, then utime and stime.
  long utime = 0, stime = 0;
  const char* p = after_name + 2;
  for (int field = 0; field < 11 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  if (!p || std::sscanf(p, "%ld %ld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

// One above the highest open descriptor.
int descriptor_ceiling() {
  int top = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') top = std::max(top, std::atoi(e->d_name) + 1);
  ::closedir(dir);
  return top;
}

}  // namespace

TEST_F(service_lifecycle, out_of_descriptors_the_accept_thread_waits_instead_of_spinning) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));

  int stat_fd = -1;
  for (int i = 0; i < 1000 && stat_fd < 0; ++i) {  // the thread names itself once it runs
    stat_fd = open_thread_stat("ipv6_accept0_");
    if (stat_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(stat_fd, 0);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(descriptor_ceiling());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Fill the free numbers below the limit: now nothing more can be opened.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  int connected = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  // accept fails with EMFILE while the client waits in the backlog.
  long before = cpu_ticks(stat_fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = cpu_ticks(stat_fd);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(stat_fd);
  ASSERT_EQ(connected, 0);
  ASSERT_GE(before, 0);
  // A spinning thread would burn about 50 ticks in that half second.
  EXPECT_LT(after - before, 15);
  EXPECT_TRUE(handler.wait_count('a', 1));  // served once descriptors are free
  ::close(c);
}
