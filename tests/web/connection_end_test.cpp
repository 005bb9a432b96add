// When the web server ends a connection: after the answer when the client
// asked for that, when a request trickles in slower than the request limit,
// and before a large body whose head does not prove the login it needs.
// Raw loopback clients against the server on loopback, with the time limits
// shortened through the test seam.
#include "servers/net/body_budget.h"
#include "servers/net/conn_limits.h"
#include "servers/net/tcp_service.h"
#include "servers/web/http_session.h"
#include "servers/web/web_manager.h"
#include "tests/support/process.h"
#include "tests/web/loopback_client.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int request_ms = 1500;
constexpr int idle_ms = 8000;

const std::string version_reply =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 67\r\nContent-Type: text/xml\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n"
    "1.46</version>\r\n";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Nothing to read (neither bytes nor the end) for ms.
bool quiet_for(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

std::string post(const std::string& path, const std::string& headers, uint64_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: b\r\n" + headers + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

class connection_end : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    set_login("admin", "pw");
    set_listen_address("127.0.0.1");
    set_connection_timeouts({request_ms, idle_ms});
    group_cfg().streams[0].http_ts_uri = "/0.ts";  // the routes are taken from the settings at start
    group_cfg().streams[0].http_ts_enable = 1;
    port = free_tcp_port();
    manager = std::make_unique<web_manager>();
    ASSERT_EQ(manager->start(unsigned(port), 0, 0, 0), 0);
  }
  void TearDown() override {
    manager.reset();
    set_connection_timeouts({request_timeout_ms, idle_timeout_ms});
    set_listen_address("");
    web_fixture::TearDown();
  }

  int connect() {
    int fd = loopback_connect(port);
    EXPECT_GE(fd, 0);
    return fd;
  }

  int port = 0;
  std::unique_ptr<web_manager> manager;
};

TEST_F(connection_end, the_connection_ends_after_the_answer_when_the_client_asks_for_it) {
  const std::string version = "/get_version?user=admin&pass=pw";
  struct request_case {
    const char* what;
    std::string request;
    std::string reply_start;
    bool ends;
  };
  const request_case cases[] = {
      {"HTTP/1.0, a route", "GET " + version + " HTTP/1.0\r\n\r\n", version_reply, true},
      {"HTTP/1.0, a file", "GET /index.htm HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.0, not found", "GET /none.htm HTTP/1.0\r\n\r\n", "HTTP/1.1 404 ", true},
      {"HTTP/1.0, the login challenge", "GET /get_version HTTP/1.0\r\n\r\n", "HTTP/1.1 401 ", true},
      {"HTTP/1.0 asking for keep-alive", "GET " + version + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       version_reply, false},
      {"HTTP/1.1", "GET " + version + " HTTP/1.1\r\nHost: b\r\n\r\n", version_reply, false},
      {"HTTP/1.1 asking for close", "GET " + version + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n",
       version_reply, true},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loopback_write(fd, c.request));
    EXPECT_EQ(loopback_read(fd, c.reply_start.size(), 3000), c.reply_start);
    if (c.ends) {
      EXPECT_TRUE(loopback_peer_closed(fd, 1000));  // the rest of the answer, then the end
    } else {
      // Still there for the next request on the same connection.
      ASSERT_TRUE(loopback_write(fd, c.request));
      EXPECT_EQ(loopback_read(fd, c.reply_start.size(), 3000), c.reply_start);
    }
    ::close(fd);
  }

  // A stream asked for over HTTP/1.0 goes on after its head.
  int fd = connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(loopback_write(fd, "GET /0.ts HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(loopback_read(fd, 15, 3000), "HTTP/1.1 200 OK");
  loopback_read(fd, 65536, 200);
  EXPECT_TRUE(quiet_for(fd, 1000)) << "the stream's connection ended";
  ::close(fd);
}

// An anonymous request must be whole within the request limit; once a head
// has proved the login, its body may come as slowly as the idle limit lets
// it, and is answered when it is whole.
TEST_F(connection_end, a_request_that_trickles_in_is_closed_at_the_request_limit_unless_its_head_proved_the_login) {
  const std::string login = "Authorization: Basic YWRtaW46cHc=\r\n";
  struct trickle_case {
    const char* what;
    std::string sent_at_once;
    size_t body_left;  // 0: closed at the request limit; else the body then still due, sent at the end
  };
  const trickle_case cases[] = {
      {"a head", "GET /get_version HTTP/1.1\r\nHost: b\r\nX-Slow: ", 0},
      {"an anonymous body", post("/get_version", "", 2000) + std::string(1000, 'a'), 0},
      {"a logged-in body below the size decided from the head",
       post("/get_version", login, 2000) + std::string(1000, 'a'), 1000 - 20},
      {"a logged-in body above the size decided from the head",
       post("/get_version", login, 200000) + std::string(100000, 'a'), 100000 - 20},
  };
  for (const trickle_case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loopback_write(fd, c.sent_at_once));
    // A byte every 250 ms, for longer than the request limit but well
    // within the idle limit that each byte would renew.
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
      sleep_ms(250);
      closed = !loopback_write(fd, "a") || !quiet_for(fd, 0);
    }
    if (c.body_left == 0) {
      EXPECT_TRUE(closed || loopback_peer_closed(fd, 500));
    } else {
      EXPECT_FALSE(closed) << "closed while its body came in";
      ASSERT_TRUE(loopback_write(fd, std::string(c.body_left, 'a')));
      EXPECT_EQ(loopback_read(fd, version_reply.size(), 3000), version_reply);
    }
    ::close(fd);
  }
}

TEST_F(connection_end, each_request_has_its_own_time_however_they_overlap) {
  // Every write completes one request and begins the next, so a request is
  // always under way; each one takes 300 ms, far below the limit, and the
  // whole run lasts more than twice the limit.
  int fd = connect();
  ASSERT_GE(fd, 0);
  const std::string request = "GET /get_version?user=admin&pass=pw HTTP/1.1\r\nHost: b\r\n\r\n";
  const size_t half = request.size() / 2;
  ASSERT_TRUE(loopback_write(fd, request.substr(0, half)));
  for (int i = 0; i < 12; ++i) {
    sleep_ms(300);
    ASSERT_TRUE(loopback_write(fd, request.substr(half) + request.substr(0, half))) << i;
    ASSERT_EQ(loopback_read(fd, version_reply.size(), 3000), version_reply) << i;
  }
  ::close(fd);
}

TEST_F(connection_end, a_large_body_needs_the_login_in_its_head) {
  struct body_case {
    const char* what;
    std::string head;
    bool no_auth;
    std::string body;  // sent only when the head was not answered
    std::string reply_start;
  };
  std::string padding(200000, 'x');
  const body_case cases[] = {
      {"anonymous, 1 MiB", post("/get_version", "", 1048576), false, "", "HTTP/1.1 401 "},
      {"a wrong password, 1 MiB", post("/get_version", "Authorization: Basic YWRtaW46eA==\r\n", 1048576), false,
       "", "HTTP/1.1 401 "},
      {"anonymous, a setter, 200 kB", post("/set_sys", "", 200000), false, "", "HTTP/1.1 401 "},
      {"the login in the head", post("/get_version", "Authorization: Basic YWRtaW46cHc=\r\n", padding.size() + 2),
       false, "a=" + padding, version_reply},
      {"a small body with the login in its form", post("/get_version", "", 18 + 1000), false,
       "user=admin&pass=pw" + std::string(1000, '&'), version_reply},
      {"a route open without login", post("/get_version", "", padding.size() + 2), true, "", "HTTP/1.1 413 "},
      {"an ONVIF route open without login", "POST /onvif/device_service HTTP/1.1\r\nHost: b\r\n"
       "Content-Type: application/soap+xml\r\nContent-Length: 1048576\r\n\r\n", false, "", "HTTP/1.1 413 "},
      {"a route open without login, a small body", post("/get_version", "", 1002), true,
       "a=" + std::string(1000, 'x'), version_reply},
  };
  for (const body_case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      config_lock guard(config_mutex());
      box_cfg().http_no_auth = c.no_auth ? 1 : 0;
    }
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loopback_write(fd, c.head));
    if (c.body.empty()) {
      // Answered and closed from the head alone: no byte of the body sent.
      EXPECT_EQ(loopback_read(fd, c.reply_start.size(), 3000), c.reply_start);
      EXPECT_TRUE(loopback_peer_closed(fd, 1000));
    } else {
      EXPECT_TRUE(quiet_for(fd, 300)) << "answered before its body";
      ASSERT_TRUE(loopback_write(fd, c.body));
      EXPECT_EQ(loopback_read(fd, c.reply_start.size(), 3000), c.reply_start);
    }
    ::close(fd);
  }
}

}  // namespace

// Bodies coming without a login are held against a budget as their bytes
// arrive, not as their heads announce them: heads alone hold nothing, one
// address's bodies stop at its part of the budget while other addresses'
// are still taken, all of them together stop at the whole, and what a
// finished or closed request held is free for the next body.
TEST_F(connection_end, bodies_coming_without_a_login_hold_what_has_arrived) {
  set_connection_timeouts({30000, 30000});  // the held bodies stay for the whole test
  const std::string body_start = "user=admin&pass=pw&a=";
  const std::string head = post("/get_version", "", max_body_before_login);
  const size_t arrived = max_body_before_login - 4096;
  const std::string rest = std::string(max_body_before_login - arrived, 'x');
  const std::string refusal = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: ";
  auto begin = [&](const std::string& source, size_t body_bytes) {
    int fd = loopback_connect_from(source, port);
    EXPECT_GE(fd, 0) << source;
    EXPECT_TRUE(loopback_write(fd, head + body_start + std::string(body_bytes - body_start.size(), 'x')));
    return fd;
  };
  auto refused = [&](int fd) { return loopback_read(fd, refusal.size(), 3000) == refusal; };
  std::vector<int> fds;
  auto keep = [&fds](int fd) { return fds.push_back(fd), fd; };
  // The server has read what was sent from source (whichever body's bytes
  // come last is the one past the line).
  auto read_up_to = [](const char* source, uint64_t bytes) {
    for (int waited = 0; unproven_body_held(source, "127.0.0.1") != bytes && waited < 5000; waited += 20)
      sleep_ms(20);
    return unproven_body_held(source, "127.0.0.1") == bytes;
  };

  // Twice as many heads as the whole budget would hold bodies of the length
  // they announce, each with a few bytes of its body.
  std::vector<int> heads;
  for (const char* source : {"127.0.0.2", "127.0.0.3"})
    for (uint64_t i = 0; i < max_unproven_body_total / max_body_before_login; ++i)
      heads.push_back(keep(begin(source, body_start.size() + 1)));

  // One address: as many bodies as fit its part, then one more.
  const size_t per_address = max_unproven_body_per_address / arrived;
  ASSERT_GT(per_address, 1u);
  std::vector<int> first;
  for (size_t i = 0; i < per_address; ++i) first.push_back(keep(begin("127.0.0.4", arrived)));
  ASSERT_TRUE(read_up_to("127.0.0.4", per_address * arrived));
  int over = keep(begin("127.0.0.4", arrived));
  EXPECT_TRUE(refused(over)) << "one address held more than its part";
  EXPECT_TRUE(loopback_peer_closed(over, 1000));
  int other = keep(begin("127.0.0.5", arrived));
  sleep_ms(300);
  for (int fd : heads) EXPECT_TRUE(quiet_for(fd, 0)) << "a head was answered or refused for what it announced";
  for (int fd : first) EXPECT_TRUE(quiet_for(fd, 0)) << "a body within its address's part was answered or refused";
  EXPECT_TRUE(quiet_for(other, 0)) << "another address's body was refused for the first one's";

  // One body completes: answered, and its part is free again; so is the part
  // of one whose client left with it unfinished.
  ASSERT_TRUE(loopback_write(first[0], rest));
  EXPECT_EQ(loopback_read(first[0], version_reply.size(), 3000), version_reply);
  ::close(first[1]);
  ASSERT_TRUE(read_up_to("127.0.0.4", (per_address - 2) * arrived));
  int again[2] = {keep(begin("127.0.0.4", arrived)), keep(begin("127.0.0.4", arrived))};
  sleep_ms(300);
  for (int fd : again) EXPECT_TRUE(quiet_for(fd, 0)) << "a freed part was not given to the next body";

  // Many addresses together stop at the whole budget.
  const size_t whole = max_unproven_body_total / arrived;
  std::vector<int> crowd;
  for (int a = 10; crowd.size() < whole + 8; ++a)
    for (size_t i = 0; i < per_address && crowd.size() < whole + 8; ++i)
      crowd.push_back(keep(begin("127.0.0." + std::to_string(a), arrived)));
  // Until the server has read the crowd's bytes and refused what is past the
  // budget (a slow build takes its time).
  std::vector<pollfd> watched;
  for (int fd : crowd) watched.push_back({fd, POLLIN, 0});
  ::poll(watched.data(), watched.size(), 10000);
  int refusals = 0;
  for (int fd : crowd) refusals += !quiet_for(fd, 0) && refused(fd);
  EXPECT_GT(refusals, 0) << "bodies without a login passed the whole budget";
  EXPECT_LE(unproven_body_held(), max_unproven_body_total);
  for (int fd : again) {
    ASSERT_TRUE(loopback_write(fd, rest));
    EXPECT_EQ(loopback_read(fd, version_reply.size(), 3000), version_reply);
  }
  for (int fd : fds) ::close(fd);
}
