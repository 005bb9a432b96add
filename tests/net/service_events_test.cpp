// Accept, data and close events of the socket service on loopback.
#include "servers/net/accept_service.h"
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"
#include "tests/net/small_table.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The base fixture comes up before the listen address is set and goes down after the address is
// cleared, so the order in SetUp and TearDown mirrors. Each test builds its own service and
// handler, and shares no connection with another test.
class service_events : public host_fixture {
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

// Sends texts[i] on fds[i], clients from address, and waits until the
// service has queued each as a data event of its own: the kernel shows the
// service has read it, then a byte sent behind it too. A connection's thread
// posts what it read before it reads again, so by then the text is queued.
bool send_and_see_queued(const std::vector<int>& fds, const std::vector<std::string>& texts, int port,
                         const std::string& address) {
  // Polls every 5 ms, for 10 seconds of pauses at the most. The socket count must match exactly,
  // so another connection open from the same address to the port makes this time out. That is why
  // callers give clients they want to tell apart different source addresses.
  auto all_read = [&] {
    for (int waited = 0; waited < 10000; waited += 5) {
      box_unread unread = unread_by_box(port, address);
      if (unread.sockets == int(fds.size()) && unread.bytes == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  for (size_t i = 0; i < fds.size(); ++i) write_all(fds[i], texts[i]);
  if (!all_read()) return false;
  // The full stop is held back until the text has been read. Sent at once, it could arrive in the
  // same read, and a test that compares an event's bytes with "later1" would see "later1."
  // instead. Handlers used with this helper must expect the extra byte as data.
  for (int fd : fds) write_all(fd, ".");
  return all_read();
}

// Events of one connection, in the order the handler saw them.
std::string kinds_of(const std::vector<recorded_event>& events, conn_id id) {
  // Gives one letter per event: a connection accepted, sent one chunk and then closed reads "adc".
  // Events of other ids are skipped, so tests can check one connection's order while others are
  // active.
  std::string s;
  for (auto& e : events)
    if (e.id == id) s += e.kind;
  return s;
}

}  // namespace

TEST_F(service_events, accept_reports_the_listener_port_and_ids_are_even_and_shared) {
  // Handlers are declared before their services throughout these tests. Locals are destroyed in
  // reverse order, so a handler outlives the service that holds a pointer to it.
  recording_handler web_handler, rtsp_handler;
  auto web = create_tcp_service();
  auto rtsp = create_tcp_service();
  web->set_handle(&web_handler);
  rtsp->set_handle(&rtsp_handler);
  int p1 = free_port(), p2 = free_port(), p3 = free_port();
  ASSERT_TRUE(web->start(p1, p2, 0, 0));
  ASSERT_TRUE(rtsp->start(p3, 0, 0, 0));

  int a = connect_client(p2);
  // The second client connects only after the first accept is reported. Without that wait either
  // service could take its id first, and the check that the ids differ by exactly 2 would depend
  // on timing.
  ASSERT_TRUE(web_handler.wait_count('a', 1));
  int b = connect_client(p3);
  ASSERT_TRUE(rtsp_handler.wait_count('a', 1));
  auto wa = web_handler.events()[0];
  auto ra = rtsp_handler.events()[0];
  // The client came in through the second of the two ports given to start, so this shows that the
  // event carries the port of the listener used and not simply the first one.
  EXPECT_EQ(wa.port, p2);
  EXPECT_EQ(ra.port, p3);
  EXPECT_EQ(wa.id % 2, 0u);
  EXPECT_GE(wa.id, 100u);
  EXPECT_EQ(ra.id, wa.id + 2);
  ::close(a);
  ::close(b);
  EXPECT_TRUE(web_handler.wait_count('c', 1));
  EXPECT_TRUE(rtsp_handler.wait_count('c', 1));
}

TEST_F(service_events, a_taken_port_is_skipped_and_start_fails_only_when_nothing_binds) {
  recording_handler handler;
  int taken = free_port();
  auto holder = create_tcp_service();
  holder->set_handle(&handler);
  ASSERT_TRUE(holder->start(taken, 0, 0, 0));

  auto service = create_tcp_service();
  service->set_handle(&handler);
  // Both ports given are the one holder listens on, so nothing is left to bind. The same service
  // object is then started again with one usable port, which also shows that a failed start
  // doesn't spoil it.
  EXPECT_FALSE(service->start(taken, taken, 0, 0));
  int free1 = free_port();
  ASSERT_TRUE(service->start(taken, free1, 0, 0));
  int c = connect_client(free1);
  ASSERT_GE(c, 0);
  // The handler is shared with holder, so the search goes by the port in the event and not by the
  // number of accepts.
  EXPECT_TRUE(handler.wait([&](auto& ev) {
    for (auto& e : ev)
      if (e.kind == 'a' && e.port == free1) return true;
    return false;
  }));
  ::close(c);
}

TEST_F(service_events, a_restart_binds_the_same_port_again_at_once) {
  recording_handler handler;
  int port = free_port();
  {
    auto service = create_tcp_service();
    service->set_handle(&handler);
    ASSERT_TRUE(service->start(port, 0, 0, 0));
    int c = connect_client(port);
    ASSERT_TRUE(handler.wait_count('a', 1));
    // The service closes while the client still holds its end open, which makes the server the
    // side that closes first. If the client closed first, TIME_WAIT would fall on its end, and the
    // new bind would no longer be put to the test.
    service->close_all();
    ASSERT_TRUE(handler.wait_count('c', 1));
    ::close(c);
  }
  // The server side closed first, so its end sits in TIME_WAIT.
  auto again = create_tcp_service();
  again->set_handle(&handler);
  EXPECT_TRUE(again->start(port, 0, 0, 0));
}

TEST_F(service_events, received_bytes_arrive_in_order_in_chunks_of_at_most_16384) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c = connect_client(port);
  // 40000 bytes are more than two full chunks (2 * 16384 = 32768), so at least three data events
  // are needed. The alphabet doesn't divide 16384 evenly (630 * 26 + 4), so chunks delivered in
  // the wrong order would change the text.
  std::string request(40000, '\0');
  for (size_t i = 0; i < request.size(); ++i) request[i] = char('a' + i % 26);
  write_all(c, request);
  ASSERT_TRUE(handler.wait_count('a', 1));
  conn_id id = handler.ids('a')[0];
  // Waits for a total of bytes and not for a number of events, since TCP may split the request
  // into more chunks than the size limit demands.
  ASSERT_TRUE(handler.wait([&](auto& ev) {
    size_t got = 0;
    for (auto& e : ev) got += e.kind == 'd' ? e.bytes.size() : 0;
    return got >= request.size();
  }));
  EXPECT_EQ(handler.data_of(id), request);
  for (auto& e : handler.events()) {
    if (e.kind != 'd') continue;
    EXPECT_LE(e.bytes.size(), 16384u);
    EXPECT_EQ(e.peer, "127.0.0.1");
    EXPECT_EQ(e.local, "127.0.0.1");
  }
  ::close(c);
  ASSERT_TRUE(handler.wait_count('c', 1));
  EXPECT_EQ(kinds_of(handler.events(), id).front(), 'a');
  EXPECT_EQ(kinds_of(handler.events(), id).back(), 'c');
}

TEST_F(service_events, replies_from_the_handler_reach_the_client_including_one_sent_on_accept) {
  recording_handler handler;
  auto service = create_tcp_service();
  tcp_service* s = service.get();
  // The hook is in place before the service starts, so even the first accept finds it. The reply
  // to "ping" is joined from three pieces: 4 + 4 + 1 = 9 bytes, the length read below.
  handler.hook = [s](const recorded_event& e) {
    if (e.kind == 'a') s->send_pieces(e.id, "hello ", 6);
    if (e.kind == 'd') s->send_pieces(e.id, "got:", 4, e.bytes.data(), e.bytes.size(), "\n", 1);
  };
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c = connect_client(port);
  EXPECT_EQ(read_bytes(c, 6), "hello ");
  write_all(c, "ping");
  EXPECT_EQ(read_bytes(c, 9), "got:ping\n");
  ::close(c);
}

TEST_F(service_events, close_from_on_data_ends_the_connection_and_on_close_follows) {
  recording_handler handler;
  auto service = create_tcp_service();
  tcp_service* s = service.get();
  handler.hook = [s](const recorded_event& e) {
    if (e.kind == 'd') {
      // Closing from inside the handler's own call must neither deadlock nor produce another close
      // event. The expected history "adc" has a single 'c' despite the two calls.
      s->close(e.id);
      s->close(e.id);  // a second close before on_close changes nothing
    }
  };
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c = connect_client(port);
  write_all(c, "bye");
  EXPECT_TRUE(wait_peer_closed(c));
  ASSERT_TRUE(handler.wait_count('c', 1));
  conn_id id = handler.ids('a')[0];
  EXPECT_EQ(kinds_of(handler.events(), id), "adc");
  ::close(c);
}

// Only the client's sending side is shut, so the client can still read. That lets wait_peer_closed
// see the service close its own end after it meets the end of input.
TEST_F(service_events, a_half_close_by_the_peer_ends_the_connection) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int c = connect_client(port);
  write_all(c, "GET / HTTP/1.0\r\n\r\n");
  ::shutdown(c, SHUT_WR);
  EXPECT_TRUE(handler.wait_count('c', 1));
  EXPECT_TRUE(wait_peer_closed(c));
  ::close(c);
}

TEST_F(service_events, close_all_ends_every_connection) {
  recording_handler handler;
  auto service = create_tcp_service();
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  service->close_all();  // nothing open: nothing happens
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_client(port));
  // All three accepts are awaited first, so no client is still waiting to be accepted when
  // close_all runs.
  ASSERT_TRUE(handler.wait_count('a', 3));
  service->close_all();
  for (int c : clients) {
    EXPECT_TRUE(wait_peer_closed(c));
    ::close(c);
  }
  ASSERT_TRUE(handler.wait_count('c', 3));
  auto accepted = handler.ids('a');
  auto closed = handler.ids('c');
  // The order in which connections end isn't fixed, so both lists are sorted before they are
  // compared. Equal lists mean that each accepted id was closed exactly once.
  std::sort(accepted.begin(), accepted.end());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(accepted, closed);
}

TEST_F(service_events, a_descriptor_of_zero_is_served_like_any_other) {
  recording_handler handler;
  auto service = create_tcp_service();
  tcp_service* s = service.get();
  handler.hook = [s](const recorded_event& e) {
    if (e.kind == 'd') s->send_pieces(e.id, e.bytes.data(), e.bytes.size());
  };
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));

  // With standard input closed the next accepted socket gets descriptor 0.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  // The client socket already exists by now; opened after the close, it would take descriptor 0
  // itself, because the kernel hands out the lowest free number. The copy of standard input is
  // kept to put it back at the end.
  int saved_stdin = ::dup(0);
  ::close(0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(handler.wait_count('a', 1));
  write_all(c, "zero");
  EXPECT_EQ(read_bytes(c, 4), "zero");
  // readlink writes no terminating zero, so the buffer starts zeroed and its last byte is left out
  // of the size passed.
  char target[64] = {};
  EXPECT_GT(::readlink("/proc/self/fd/0", target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << target;
  ::close(c);
  // The service must be done with descriptor 0 before dup2 puts standard input back, since dup2
  // would otherwise close the accepted socket while it is still in use.
  EXPECT_TRUE(handler.wait_count('c', 1));
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
}

TEST_F(service_events, a_newcomers_first_request_goes_ahead_of_what_connections_let_in_have_queued) {
  recording_handler handler;
  auto service = create_tcp_service();
  tcp_service* s = service.get();
  std::mutex lock;
  std::condition_variable changed;
  bool blocked = false, released = false;
  // A connection is let in at its first data; "BLOCK" holds the dispatcher
  // as a long request would.
  std::set<conn_id> let_in;
  handler.hook = [&](const recorded_event& e) {
    if (e.kind != 'd') return;
    // insert tells whether this is the connection's first data. "HELLO" leads to decide, while
    // "NEW" returns without it, so that connection stays a newcomer. "BLOCK" is looked at only
    // from a connection's second data event on.
    if (let_in.insert(e.id).second) {
      if (e.bytes.rfind("NEW", 0) != 0) s->decide(e.id, false);
      return;
    }
    if (e.bytes.rfind("BLOCK", 0) != 0) return;
    // wait gives up the mutex while the hook sleeps, so the test can take it to read blocked and
    // to set released.
    std::unique_lock<std::mutex> hold(lock);
    blocked = true;
    changed.notify_all();
    changed.wait(hold, [&] { return released; });
  };
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int first = connect_client(port), second = connect_client(port);
  write_all(first, "HELLO");
  write_all(second, "HELLO");
  // Both greetings must be delivered before "BLOCK" is written. Otherwise the first client's two
  // texts could arrive as one chunk, be taken for its first data, and never hold the dispatcher.
  ASSERT_TRUE(handler.wait_count('d', 2));
  write_all(first, "BLOCK");
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return blocked; }));
  }
  // Queued behind the held request, then a newcomer: each is in the queue
  // before the dispatcher goes on, however slowly the connections' threads
  // run.
  ASSERT_TRUE(send_and_see_queued({first, second}, {"later1", "later2"}, port, "127.0.0.1"));
  int newcomer = loopback_connect_from("127.0.0.2", port);
  ASSERT_GE(newcomer, 0);
  ASSERT_TRUE(send_and_see_queued({newcomer}, {"NEW"}, port, "127.0.0.2"));
  {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(handler.wait([](auto& ev) {
    int seen = 0;
    for (auto& e : ev) seen += e.kind == 'd' && (e.bytes == "later1" || e.bytes == "later2" || e.bytes == "NEW");
    return seen == 3;
  }));
  std::string order;
  for (auto& e : handler.events())
    if (e.kind == 'd' && (e.bytes == "later1" || e.bytes == "later2" || e.bytes == "NEW")) order += e.bytes + " ";
  // "NEW" was queued last and must still come out first, as in "NEW later1 later2 ". The order of
  // the other two is left open.
  EXPECT_EQ(order.rfind("NEW ", 0), 0u) << order;
  for (int fd : {first, second, newcomer}) ::close(fd);
  // The hook uses let_in, lock and changed, which are declared after the service and so destroyed
  // before it. The service is stopped while they still exist.
  service->stop();
}

TEST_F(service_events, newcomers_go_first_but_leave_a_connection_let_in_its_turn) {
  recording_handler handler;
  auto service = create_tcp_service();
  tcp_service* s = service.get();
  // "IN" lets a connection in; a newcomer that never sends it keeps the
  // dispatcher busy a moment with each of its bytes, as heads trickling in
  // would.
  handler.hook = [&](const recorded_event& e) {
    if (e.kind != 'd') return;
    if (e.bytes.rfind("IN", 0) == 0) {
      s->decide(e.id, false);
      return;
    }
    // Each such event costs at least 1 ms, while up to 30 clients send a byte in every round of
    // little more than 1 ms. Newcomers' data therefore piles up faster than it is handled.
    if (e.bytes.find('x') != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  service->set_handle(&handler);
  int port = free_port();
  ASSERT_TRUE(service->start(port, 0, 0, 0));
  int in = connect_client(port);
  write_all(in, "IN");
  ASSERT_TRUE(handler.wait_count('d', 1));

  std::vector<int> newcomers;
  for (int i = 0; i < 30; ++i) newcomers.push_back(connect_client(port));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : newcomers) ::send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The position is taken before "Q" is written, so events delivered just before the write are
  // counted as well. The bound below has to leave room for them.
  size_t before = handler.events().size();
  write_all(in, "Q");
  bool answered = handler.wait([&](auto& ev) {
    for (auto& e : ev)
      if (e.kind == 'd' && e.bytes == "Q") return true;
    return false;
  });
  // The thread is joined before the assertion, because an early return with a joinable std::thread
  // would end the whole program.
  stop = true;
  trickle.join();
  ASSERT_TRUE(answered);
  // Between the request and its delivery only a few newcomers' events went
  // first: those already queued did not all go ahead of it.
  size_t ahead = 0;
  auto events = handler.events();
  // Counts data events from the saved position up to "Q": with x, x, x, Q after it, ahead is 3.
  // The limit of 16 is below the 30 newcomers, so even one event from each of them going first
  // would fail.
  for (size_t i = before; i < events.size() && !(events[i].kind == 'd' && events[i].bytes == "Q"); ++i)
    ahead += events[i].kind == 'd';
  EXPECT_LE(ahead, 16u);
  for (int fd : newcomers) ::close(fd);
  ::close(in);
  service->stop();
}
