// A whole encoderd in host mode, as clients log in with Digest on several
// connections sharing one nonce: counts that arrive out of order are taken,
// a count sent again and an answer without a count on a new connection are
// told stale (the client asks again with the new nonce), none of it is logged
// as a wrong login; and HEAD with Digest (curl -I --digest) over HTTP and
// HTTPS.
#include "core/file_util.h"
#include "core/md5.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/web/loopback_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* wrong_login_line = "wrong logins since the last report";

std::string nonce_of(const std::string& head) {
  size_t at = head.find("nonce=\"");
  return at == std::string::npos ? "" : head.substr(at + 7, head.find('"', at + 7) - at - 7);
}

// A Digest Authorization value for the nonce; count 0 gives the RFC 2069
// form (no qop, no count).
std::string digest_answer(const std::string& method, const std::string& uri, const std::string& nonce,
                          unsigned count, const std::string& password = "pw") {
  std::string ha1 = md5_hex("admin:quib:" + password);
  std::string ha2 = md5_hex(method + ":" + uri);
  std::string head = "Digest username=\"admin\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + uri + "\"";
  if (count == 0) return head + ", response=\"" + md5_hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
  char nc[16];
  std::snprintf(nc, sizeof nc, "%08x", count);
  return head + ", qop=auth, nc=" + nc + ", cnonce=\"5ccc069c\", response=\"" +
         md5_hex(ha1 + ":" + nonce + ":" + nc + ":5ccc069c:auth:" + ha2) + "\"";
}

// One whole reply (head, and the body its Content-Length announces) read
// from fd; what came when the peer closed or 10 s passed.
std::string read_reply(int fd) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = size_t(std::atol(got.c_str() + at + 16));
      if (got.size() >= end + 4 + length) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) got.append(buf, size_t(n));
  }
  return got;
}

class digest_shared_nonce : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("digest-shared-nonce");
    http_ = free_tcp_port();
    https_ = free_tcp_port();
    rtsp_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    write_whole_file(root_ + "/box/box.ini", "p_http_port:" + std::to_string(http_) +
                                                 "\r\nhttp_port:" + std::to_string(free_tcp_port()) +
                                                 "\r\nrtsp_port:" + std::to_string(free_tcp_port()) +
                                                 "\r\nhttps_enable:1\r\nhttps_port:0\r\n"
                                                 "html_username:admin\r\nhtml_password:pw\r\n"
                                                 "httpts_password_enable:1\r\ng0_s0_rtsp_enable:1\r\n");
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-s", std::to_string(https_), "-w", "0"},
                           {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
    ASSERT_TRUE(box_.wait_for_output("rtsp:" + std::to_string(rtsp_), 30000)) << box_.output();
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box_.output_for_a_failure();
    box_.stop();
    remove_box_root(root_);
  }

  // The reply to request on a new connection.
  std::string ask_once(int port, const std::string& request) {
    int fd = loopback_connect(port);
    if (fd < 0) return "";
    loopback_write(fd, request);
    std::string reply = read_reply(fd);
    ::close(fd);
    return reply;
  }

  static std::string get_version(const std::string& authorization) {
    return "GET /get_version HTTP/1.1\r\nHost: box\r\n" +
           (authorization.empty() ? std::string() : "Authorization: " + authorization + "\r\n") + "\r\n";
  }

  std::string rtsp_url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0"; }
  std::string describe(const std::string& authorization) const {
    return "DESCRIBE " + rtsp_url() + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n" +
           (authorization.empty() ? std::string() : "Authorization: " + authorization + "\r\n") + "\r\n";
  }

  std::string root_;
  int http_ = 0, https_ = 0, rtsp_ = 0;
  child_process box_;
};

// Six keep-alives share one nonce, the count raised as each request is
// built; each round's requests reach the box highest count first, every one
// on its own connection.
TEST_F(digest_shared_nonce, web_requests_are_taken_whatever_order_their_counts_arrive_in) {
  const std::string nonce = nonce_of(ask_once(http_, get_version("")));
  ASSERT_EQ(nonce.size(), 64u);
  std::vector<int> connections;
  for (int i = 0; i < 6; ++i) {
    connections.push_back(loopback_connect(http_));
    ASSERT_GE(connections.back(), 0);
  }
  unsigned next = 1;
  int taken = 0;
  std::string refused;
  for (int round = 0; round < 50; ++round, next += 6) {
    for (int i = 5; i >= 0; --i) {
      loopback_write(connections[size_t(i)], get_version(digest_answer("GET", "/get_version", nonce, next + unsigned(i))));
      std::string reply = read_reply(connections[size_t(i)]);
      if (reply.rfind("HTTP/1.1 200 ", 0) == 0)
        ++taken;
      else if (refused.empty())
        refused = reply;
    }
  }
  for (int fd : connections) ::close(fd);
  EXPECT_EQ(taken, 300) << refused;

  // A count sent again buys nothing: it is told stale, and the new nonce of
  // that challenge is taken.
  std::string again = ask_once(http_, get_version(digest_answer("GET", "/get_version", nonce, 3)));
  EXPECT_EQ(again.rfind("HTTP/1.1 401 ", 0), 0u) << again;
  EXPECT_NE(again.find("stale=true"), std::string::npos) << again;
  std::string fresh = nonce_of(again);
  ASSERT_EQ(fresh.size(), 64u) << again;
  EXPECT_EQ(ask_once(http_, get_version(digest_answer("GET", "/get_version", fresh, 1))).rfind("HTTP/1.1 200 ", 0),
            0u);

  EXPECT_EQ(box_.output().find(wrong_login_line), std::string::npos);
  // A wrong password is told, and at once.
  std::string wrong = ask_once(http_, get_version(digest_answer("GET", "/get_version", fresh, 2, "px")));
  EXPECT_EQ(wrong.rfind("HTTP/1.1 401 ", 0), 0u) << wrong;
  EXPECT_EQ(wrong.find("stale=true"), std::string::npos) << wrong;
  EXPECT_TRUE(box_.wait_for_output(wrong_login_line, 5000));
}

// Players that share a nonce among their RTSP connections, each row on a
// new connection in turn.
TEST_F(digest_shared_nonce, rtsp_answers_are_taken_in_any_order_and_a_replay_is_told_stale) {
  // Basic needs no nonce: wait until the stream is described.
  std::string ready;
  for (int i = 0; i < 150 && ready.rfind("RTSP/1.0 200 ", 0) != 0; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ready = ask_once(rtsp_, describe("Basic YWRtaW46cHc="));  // admin:pw
  }
  ASSERT_EQ(ready.rfind("RTSP/1.0 200 ", 0), 0u) << ready;
  const std::string nonce = nonce_of(ask_once(rtsp_, describe("")));
  ASSERT_EQ(nonce.size(), 64u);
  struct row {
    const char* what;
    unsigned count;  // 0: the RFC 2069 form
    bool taken;
  } rows[] = {
      {"a count", 2, true},
      {"a lower count, not seen yet", 1, true},
      {"a count seen before", 1, false},
      {"without a count, first", 0, true},
      {"without a count, on another connection", 0, false},
  };
  for (const row& r : rows) {
    std::string reply = ask_once(rtsp_, describe(digest_answer("DESCRIBE", rtsp_url(), nonce, r.count)));
    if (r.taken) {
      EXPECT_EQ(reply.rfind("RTSP/1.0 200 ", 0), 0u) << r.what << "\n" << reply;
    } else {
      EXPECT_EQ(reply.rfind("RTSP/1.0 401 ", 0), 0u) << r.what << "\n" << reply;
      EXPECT_NE(reply.find("stale=true"), std::string::npos) << r.what << "\n" << reply;
      std::string fresh = nonce_of(reply);
      EXPECT_EQ(ask_once(rtsp_, describe(digest_answer("DESCRIBE", rtsp_url(), fresh, 1))).rfind("RTSP/1.0 200 ", 0),
                0u)
          << r.what << ": the new nonce";
    }
  }
  EXPECT_EQ(box_.output().find(wrong_login_line), std::string::npos);
}

// curl -I --digest: HEAD is hashed with its own method.
TEST_F(digest_shared_nonce, head_with_digest_is_answered) {
  struct row {
    const char* what;
    std::string url;
  } rows[] = {
      {"HTTP", "http://127.0.0.1:" + std::to_string(http_) + "/get_version"},
      {"HTTPS", "https://127.0.0.1:" + std::to_string(https_) + "/get_version"},
  };
  ASSERT_TRUE(box_.wait_for([&] { return tcp_port_answers(https_); }, 30));
  for (const row& r : rows) {
    std::string out;
    run_and_capture({"curl", "-s", "-S", "-k", "--max-time", "10", "-I", "--digest", "-u", "admin:pw", "-o",
                     "/dev/null", "-w", "%{http_code}", r.url},
                    out, 20);
    EXPECT_EQ(out, "200") << r.what;
  }
  EXPECT_EQ(box_.output().find(wrong_login_line), std::string::npos);
}

}  // namespace
