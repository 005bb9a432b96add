// A client that sends requests but does not take its replies: the connection
// stops reading at the reply limit and takes up the rest once it has drained.
#include "servers/net/conn_limits.h"
#include "servers/net/net_counters.h"
#include "servers/net/tcp_service.h"
#include "tests/net/net_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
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
  // A server in the manner of the web session: one reply per request line,
  // none while the connection is backlogged; an empty chunk resumes.
  std::map<conn_id, std::string> input;  // dispatcher only
  std::atomic<int> answered{0}, resumes{0};
  auto service = create_tcp_service();  // after what its handler uses: it goes first
  service->set_handle(&handler);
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
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));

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

TEST_F(reply_backlog, stream_data_pushed_to_a_stalled_client_stops_at_the_byte_limit_but_replies_do_not) {
  recording_handler handler;
  // A reply of more than the whole limit, twice, queued by the server.
  const std::string big(reply_pending_limit + 512 * 1024, 'r');
  auto service = create_tcp_service();
  service->set_handle(&handler);
  handler.hook = [&](const recorded_event& e) {
    if (e.kind == 'd' && e.bytes == "twice\n")
      for (int i = 0; i < 2; ++i) service->send_pieces(e.id, big.data(), big.size());
  };
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));

  int stalled = connect_client(port);  // reads nothing until the end
  ASSERT_TRUE(handler.wait_count('a', 1));
  int reader = connect_client(port);
  ASSERT_TRUE(handler.wait_count('a', 2));
  auto ids = handler.ids('a');
  std::set<conn_id> both(ids.begin(), ids.end());

  // Stream data without the media flag (MPEG-TS, FLV, fMP4, private format),
  // pushed from a producer's thread: 12.5 MiB.
  const size_t chunk = 128 * 1024;
  const int pushes = 100;
  std::string part(chunk, '\0');
  uint64_t dropped_before = net_packet_dropped;
  for (int i = 0; i < pushes; ++i) {
    std::fill(part.begin(), part.end(), char('A' + i % 26));
    service->send_to_set(both, part.data(), part.size(), nullptr, 0, nullptr, 0, nullptr, 0, 0);
    ASSERT_EQ(read_bytes(reader, chunk), part) << "part " << i;
  }
  uint64_t dropped = net_packet_dropped - dropped_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, uint64_t(pushes));
  EXPECT_EQ(handler.ids('c').size(), 0u);

  // The reading client's replies are queued whole, whatever is waiting.
  write_all(reader, "twice\n");
  EXPECT_EQ(read_bytes(reader, 2 * big.size()), big + big);

  // What the stalled client gets is a prefix of the stream with whole parts
  // missing, never a part cut short.
  std::string got = read_bytes(stalled, (pushes - dropped) * chunk, 20000);
  ASSERT_EQ(got.size(), (pushes - dropped) * chunk);
  for (size_t at = 0; at < got.size(); at += chunk)
    EXPECT_EQ(got.find_first_not_of(got[at], at), at + chunk == got.size() ? std::string::npos : at + chunk);
  ::close(stalled);
  ::close(reader);
}
