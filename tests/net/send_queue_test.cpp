// Drop rules of a connection's send queue, and what a slow reader does to the others.
#include "servers/net/accept_service.h"
#include "servers/net/buffer_tcp.h"
#include "servers/net/net_counters.h"
#include "tests/net/net_test_util.h"
#include "tests/support/host_fixture.h"

#include "core/config/config.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

varn::shared_buffer message(size_t size, int media) {
  varn::shared_buffer m;
  m.payload->assign(std::string(size, 'x').data(), size);
  m.media = media;
  return m;
}

// A connection whose thread never runs, so nothing leaves its queue.
std::shared_ptr<buffer_tcp> idle_connection() {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  ::close(sv[1]);
  return std::make_shared<buffer_tcp>(100, sv[0], false, false, nullptr);
}

}  // namespace

TEST(send_queue, drop_rules_count_messages_and_hold_back_media_behind_3_mib) {
  struct step {
    size_t size;
    int media;
    bool queued;
  };
  struct row {
    const char* name;
    uint32_t threshold;
    std::vector<step> steps;
  };
  const size_t mib3 = 3145728;
  const row rows[] = {
      {"count: threshold + 1 messages fit", 3,
       {{10, 0, true}, {10, 0, true}, {10, 0, true}, {10, 0, true}, {10, 0, false}, {10, 1, false}}},
      {"media stops only above 3 MiB", 100, {{mib3, 0, true}, {10, 1, true}, {10, 1, false}, {10, 0, true}}},
      {"plain messages ignore the byte limit", 100, {{mib3 + 1, 0, true}, {mib3, 0, true}, {1, 0, true}}},
      {"empty messages count too", 1, {{0, 0, true}, {0, 0, true}, {0, 0, false}}},
  };
  for (const auto& r : rows) {
    auto c = idle_connection();
    for (size_t i = 0; i < r.steps.size(); ++i) {
      const auto& s = r.steps[i];
      uint64_t sent = net_packet_sent, dropped = net_packet_dropped;
      int64_t pending = c->pending();
      EXPECT_EQ(c->enqueue(message(s.size, s.media), r.threshold), s.queued) << r.name << " step " << i;
      EXPECT_EQ(net_packet_sent - sent, s.queued ? 1u : 0u) << r.name << " step " << i;
      EXPECT_EQ(net_packet_dropped - dropped, s.queued ? 0u : 1u) << r.name << " step " << i;
      EXPECT_EQ(c->pending() - pending, s.queued ? int64_t(s.size) : 0) << r.name << " step " << i;
    }
  }
}

// A message in two parts (a part of its own in front of one that other
// connections share) is queued whole or not at all: one part more than the
// queue would take alone still goes with the part in front of it.
TEST(send_queue, both_parts_of_a_message_are_queued_or_neither) {
  struct row {
    const char* name;
    uint32_t threshold;
    size_t before;  // bytes of media queued first, in one message
    bool queued;
  };
  const size_t mib3 = 3145728;
  const row rows[] = {
      {"the head is the last message the count lets in", 1, 10, true},
      {"over the count", 0, 10, false},
      {"the head fits under the byte limit, the rest goes over it", 100, mib3 - 5, true},
      {"over the byte limit", 100, mib3 + 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = idle_connection();
    ASSERT_TRUE(c->enqueue(message(r.before, 1), 100));
    uint64_t sent = net_packet_sent, dropped = net_packet_dropped;
    int64_t pending = c->pending();
    EXPECT_EQ(c->enqueue(message(10, 1), message(1000, 1), r.threshold), r.queued);
    EXPECT_EQ(net_packet_sent - sent, r.queued ? 2u : 0u);
    EXPECT_EQ(net_packet_dropped - dropped, r.queued ? 0u : 1u);
    EXPECT_EQ(c->pending() - pending, r.queued ? 1010 : 0);
  }
}

TEST(send_queue, the_default_threshold_holds_5001_messages) {
  auto c = idle_connection();
  uint32_t threshold = box_config{}.net_packet_drop_threshold;
  ASSERT_EQ(threshold, 5000u);
  int queued = 0;
  for (int i = 0; i < 5002; ++i) queued += c->enqueue(message(1, 0), threshold);
  EXPECT_EQ(queued, 5001);
}

TEST(join_pieces, pieces_are_joined_in_order_and_null_pieces_add_nothing) {
  varn::shared_buffer m;
  ASSERT_TRUE(join_pieces(m, "$\x01", 2, "RTP", 3, nullptr, 0, "!", 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), std::string("$\x01RTP!"));
  varn::shared_buffer empty;
  ASSERT_TRUE(join_pieces(empty, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ(empty.size(), 0u);
}

class slow_reader : public host_fixture {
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

// The same bound whether the producer names the clients by id or holds the
// connections it resolved when they joined.
TEST_F(slow_reader, media_to_a_stalled_client_is_dropped_while_a_reading_client_gets_everything) {
  for (bool by_handle : {false, true}) {
    SCOPED_TRACE(by_handle ? "resolved connections" : "ids");
    recording_handler handler;
    auto service = create_tcp_service();
    service->set_handle(&handler);
    int port = free_port();
    ASSERT_TRUE(service->start(port, 0, 0, 0));

    int stalled = connect_client(port);  // never reads
    ASSERT_TRUE(handler.wait_count('a', 1));
    int reader = connect_client(port);
    ASSERT_TRUE(handler.wait_count('a', 2));
    auto ids = handler.ids('a');
    std::set<conn_id> both(ids.begin(), ids.end());
    conn_handles handles;
    for (conn_id id : both) handles.push_back(service->resolve(id));

    const size_t chunk = 128 * 1024;
    const int pushes = 100;  // 12.5 MiB: more than the kernel buffers plus 3 MiB
    std::string part(chunk, '\0');
    uint64_t dropped_before = net_packet_dropped;
    std::string received;
    for (int i = 0; i < pushes; ++i) {
      std::fill(part.begin(), part.end(), char('A' + i % 26));
      if (by_handle) {
        varn::shared_buffer m;
        m.payload->assign(part.data(), part.size());
        m.media = 1;
        service->send_to_handles(handles, m);
      } else {
        service->send_to_set(both, part.data(), part.size(), nullptr, 0, nullptr, 0, nullptr, 0, 1);
      }
      // The reader takes each part before the next is pushed, so it never has
      // a backlog of its own.
      std::string got = read_bytes(reader, chunk);
      ASSERT_EQ(got.size(), chunk) << "part " << i;
      EXPECT_EQ(got, part) << "part " << i;
    }
    EXPECT_GT(net_packet_dropped - dropped_before, 0u);
    EXPECT_LT(net_packet_dropped - dropped_before, uint64_t(pushes));
    EXPECT_EQ(handler.ids('c').size(), 0u);  // the stalled client is still served

    // Once a connection has ended, what is sent to its handle is dropped
    // without a count; the others still get it.
    service->close(ids[0]);  // the stalled client
    ASSERT_TRUE(handler.wait_count('c', 1));
    uint64_t sent_before = net_packet_sent;
    dropped_before = net_packet_dropped;
    varn::shared_buffer last;
    last.payload->assign("last", 4);
    service->send_to_handles(handles, last);
    EXPECT_EQ(net_packet_sent - sent_before, 1u);
    EXPECT_EQ(net_packet_dropped - dropped_before, 0u);

    service->close_all();
    EXPECT_TRUE(handler.wait_count('c', 2));
    ::close(stalled);
    ::close(reader);
  }
}
