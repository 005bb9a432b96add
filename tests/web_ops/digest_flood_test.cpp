// Digest logins while strangers flood the server with requests that carry no
// login: a client that takes its time to answer its challenge still gets in.
#include "servers/web/http_auth.h"
#include "tests/support/process.h"
#include "tests/web_ops/ops_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class digest_flood : public ops_fixture {
 protected:
  void SetUp() override {
    ops_fixture::SetUp();
    start();
  }
};

// Each flood thread pipelines requests without a login on its own
// connection and takes the challenges back.
void flood_requests(int port, const std::atomic<bool>& stop, std::atomic<long>& challenges) {
  const int batch = 16;
  std::string requests;
  for (int i = 0; i < batch; ++i) requests += "GET /get_version HTTP/1.1\r\nHost: x\r\n\r\n";
  while (!stop) {
    int fd = loopback_connect(port);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) != ssize_t(requests.size())) break;
      std::string replies;
      int seen = 0;
      char buf[8192];
      while (seen < batch) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        replies.append(buf, size_t(n));
        seen = 0;
        for (size_t at = replies.find("HTTP/1.1 401"); at != std::string::npos; at = replies.find("HTTP/1.1 401", at + 1))
          ++seen;
      }
      challenges += seen;
      if (seen < batch) break;
    }
    ::close(fd);
  }
}

// One HTTP exchange on a connection: the reply head (the body is read and dropped).
std::string http_exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return "";
  std::string data;
  char buf[4096];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, size_t(n));
  }
  std::string head = data.substr(0, end + 4);
  size_t at = head.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : size_t(std::atol(head.c_str() + at + 16));
  while (data.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  return head;
}

std::string nonce_of(const std::string& challenge) {
  size_t at = challenge.find("nonce=\"");
  return at == std::string::npos ? "" : challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
}

// The Authorization header a Digest client sends (RFC 7616, qop auth).
std::string digest_header(const std::string& nonce, const std::string& uri, const std::string& cnonce) {
  std::string ha1 = md5_hex_text("admin:quib:pw");
  std::string response = md5_hex_text(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + md5_hex_text("GET:" + uri));
  return "Authorization: Digest username=\"admin\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\", response=\"" + response + "\"\r\n";
}

// Four strangers flood the server without a login. A client takes its
// challenge and answers it only after the flood has been handed twice as many
// challenges as the server remembers nonces: it gets in every time.
TEST_F(digest_flood, a_slow_client_gets_in_while_four_strangers_flood) {
  std::atomic<bool> stop{false};
  std::atomic<long> challenges{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) flood.emplace_back(flood_requests, port, std::cref(stop), std::ref(challenges));
  const int tries = 8;
  int got_in = 0;
  for (int i = 0; i < tries; ++i) {
    int fd = loopback_connect(port);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string nonce = nonce_of(http_exchange(fd, "GET /get_version HTTP/1.1\r\nHost: x\r\n\r\n"));
    const long before = challenges;
    const long flooded = before + 2 * long(digest_nonce_table_size);
    for (int waited = 0; waited < 60000 && challenges < flooded; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(challenges.load(), flooded) << "the flood stalled";
    std::string reply = http_exchange(fd, "GET /get_version HTTP/1.1\r\nHost: x\r\n" +
                                         digest_header(nonce, "/get_version", "c" + std::to_string(i)) + "\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) == 0) ++got_in;
    ::close(fd);
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(got_in, tries);
}

}  // namespace
