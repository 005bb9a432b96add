// A client that sends requests but does not take its replies: the connection
// stops reading at the reply limit and takes up the rest once it has drained.
#include "servers/net/conn_limits.h"
#include "servers/net/tcp_service.h"
#include "tests/net/net_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <unistd.h>

namespace {

class reply_backlog : public host_fixture {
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

constexpr size_t reply_size = 1024 * 1024;
constexpr int request_count = 64;

std::string reply_for(int n) {
  std::string r = "reply " + std::to_string(n) + "\n";
  r.resize(reply_size, char('a' + n % 26));
  return r;
}

}  // namespace

TEST_F(reply_backlog, requests_wait_while_replies_are_over_the_limit_and_all_are_answered_in_order) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));

  // A server in the manner of the web session: one reply per request line,
  // none while the connection is backlogged; an empty chunk resumes.
  std::map<conn_id, std::string> input;  // dispatcher only
  std::atomic<int> answered{0}, resumes{0};
  handler.hook = [&](const recorded_event& e) {
    if (e.kind != 'd') return;
    if (e.bytes.empty()) ++resumes;
    std::string& in = input[e.id];
    in += e.bytes;
    size_t end;
    while (!service->backlogged(e.id) && (end = in.find('\n')) != std::string::npos) {
      in.erase(0, end + 1);
      std::string r = reply_for(answered++);
      service->send_pieces(e.id, r.data(), r.size());
    }
  };

  int fd = connect_client(port);
  ASSERT_GE(fd, 0);
  std::string requests;
  for (int i = 0; i < request_count; ++i) requests += "GET " + std::string(1000, 'x') + "\n";
  // Blocks once the server stops reading, until the replies are taken below.
  std::thread writer([&] { write_all(fd, requests); });

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int held = answered.load();
  // The limit, the reply that crossed it and what the kernel buffers hold.
  EXPECT_LE(held, 12) << "replies queued for a client that reads nothing";
  EXPECT_LT(held, request_count);
  EXPECT_EQ(resumes.load(), 0);

  for (int i = 0; i < request_count; ++i) {
    std::string got = read_bytes(fd, reply_size);
    ASSERT_EQ(got.size(), reply_size) << "reply " << i;
    ASSERT_EQ(got, reply_for(i)) << "reply " << i;
  }
  writer.join();
  EXPECT_EQ(answered.load(), request_count);
  EXPECT_GE(resumes.load(), 1);
  ::close(fd);
  EXPECT_TRUE(handler.wait_count('c', 1));
}
