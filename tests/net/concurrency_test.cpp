// Many clients at once: connecting, sending, being sent to and closed from several threads.
#include "servers/net/accept_service.h"
#include "tests/net/net_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class many_clients : public host_fixture {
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

// Every connection saw one accept first, one close last and nothing else
// but data between them.
void expect_well_formed(const std::vector<recorded_event>& events, size_t connections) {
  // Joins each connection's event kinds in the order recorded: "addc" passes, "adcd" fails on its
  // last letter, and "acc" fails because its first 'c' is at 1 and not at 2.
  std::map<conn_id, std::string> kinds;
  for (auto& e : events) kinds[e.id] += e.kind;
  EXPECT_EQ(kinds.size(), connections);
  for (auto& [id, k] : kinds) {
    ASSERT_GE(k.size(), 2u) << id;
    EXPECT_EQ(k.front(), 'a') << id;
    EXPECT_EQ(k.back(), 'c') << id;
    EXPECT_EQ(k.find('a', 1), std::string::npos) << id;
    EXPECT_EQ(k.find('c'), k.size() - 1) << id;
  }
}

}  // namespace

TEST_F(many_clients, echo_to_clients_that_connect_send_and_close_at_once) {
  recording_handler handler;
  auto service = create_tcp_service();
  tcp_service* s = service.get();
  handler.hook = [s](const recorded_event& e) {
    if (e.kind == 'd') s->send_pieces(e.id, e.bytes.data(), e.bytes.size());
  };
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, free_port(), 0, 0));

  const int clients = 32;
  // Counted in the threads and checked after the joins, so a client that could not connect shows
  // up as a missing one.
  std::atomic<int> intact{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // Seeding with the client's index gives the same piece sizes on each run.
      std::mt19937 rng(i);
      int c = connect_client(port);
      if (c < 0) return;
      std::string sent;
      for (int m = 0; m < 20; ++m) {
        std::string piece(1 + rng() % 3000, char('a' + (i + m) % 26));
        write_all(c, piece);
        sent += piece;
      }
      // Compares the joined bytes, so it does not matter how the echo was split on its way back.
      if (read_bytes(c, sent.size()) == sent) ++intact;
      ::close(c);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(intact.load(), clients);
  ASSERT_TRUE(handler.wait_count('c', clients));
  expect_well_formed(handler.events(), clients);
}

TEST_F(many_clients, closing_while_producers_send_ends_every_connection_once) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));

  const int clients = 24;
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(connect_client(port));
  ASSERT_TRUE(handler.wait_count('a', clients));
  auto ids = handler.ids('a');
  // Ordered by id, which need not match the order of fds: nothing below may assume that fds[i]
  // belongs to the i-th id.
  std::set<conn_id> all(ids.begin(), ids.end());

  // Producers fan data out to every client while the main thread closes
  // them one by one and then all at once; half of the clients keep writing.
  // The last producer holds the connections it resolved up front.
  conn_handles handles;
  for (conn_id id : all) handles.push_back(service->resolve(id));
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      std::string data(1500, char('0' + p));
      varn::shared_buffer m;
      m.payload->assign(data.data(), data.size());
      while (!stop) {
        if (p == 3) service->send_to_handles(handles, m);
        else service->send_to_set(all, data.data(), data.size(), nullptr, 0, nullptr, 0, nullptr, 0, p % 2);
        for (conn_id id : all) service->send_pieces(id, "$", 1, data.data(), 100);
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> talkers;
  for (int i = 0; i < clients; i += 2) {
    talkers.emplace_back([&, i] {
      char buf[4096];
      // MSG_NOSIGNAL turns a write to a closed connection into an error that ends the loop, where
      // SIGPIPE would kill the test process.
      while (::send(fds[i], "hello", 5, MSG_NOSIGNAL) > 0) {
        // Takes waiting data without blocking; 0 means the peer closed, while -1 with nothing to
        // read keeps the loop going.
        if (::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) == 0) break;
      }
    });
  }
  int n = 0;
  for (conn_id id : all) {
    if (++n > clients / 2) break;
    service->close(id);
  }
  service->close_all();
  // Looks at the odd clients only, because the talkers are reading from the even ones.
  for (int i = 1; i < clients; i += 2) EXPECT_TRUE(wait_peer_closed(fds[i]));
  for (auto& t : talkers) t.join();
  // Set only after the closes, so that producers keep sending to ids and handles whose connections
  // are already gone.
  stop = true;
  for (auto& t : producers) t.join();
  ASSERT_TRUE(handler.wait_count('c', clients));
  expect_well_formed(handler.events(), clients);
  for (int fd : fds) ::close(fd);
}
