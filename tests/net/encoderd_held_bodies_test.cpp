// encoderd while a few addresses hold ONVIF request heads that announce
// large bodies and never send them: an anonymous ONVIF client from another
// address is still answered, whether it sends its body in a second write or
// waits for "100 Continue" first (as curl does when asked to, and as many
// SOAP clients do).
#include "core/file_util.h"
#include "tests/net/encoderd_run.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

const std::string clock_envelope =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Body><tds:GetSystemDateAndTime/></s:Body>"
    "</s:Envelope>";
const std::string clock_answer = "<tds:GetSystemDateAndTimeResponse>";

std::string onvif_head(size_t length, const std::string& extra = "") {
  return "POST /onvif/device_service HTTP/1.1\r\nHost: box\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" +
         extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// What came on fd until the peer closed, `until` came, or 5 s passed.
std::string read_until(int fd, const std::string& until) {
  std::string got;
  auto limit = clock_type::now() + std::chrono::seconds(5);
  char buf[4096];
  while (got.find(until) == std::string::npos && clock_type::now() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// The head, then 50 ms later the body, from 127.0.0.9: what was answered.
std::string two_writes(int port) {
  int fd = loopback_connect_from("127.0.0.9", port);
  if (fd < 0) return "";
  std::string head = onvif_head(clock_envelope.size());
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::send(fd, clock_envelope.data(), clock_envelope.size(), MSG_NOSIGNAL);
  std::string got = read_until(fd, "</s:Envelope>");
  ::close(fd);
  return got;
}

}  // namespace

TEST(encoderd_held_bodies, heads_announcing_bodies_leave_room_for_a_client_that_sends_one) {
  if (thread_sanitizer_build) GTEST_SKIP() << "a whole box is too slow under ThreadSanitizer";
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:admin\nhtml_password:pw\n", 1024, 1024)) << box.proc.output();

  // Four addresses, each holding heads that announce 64 kB bodies: together
  // they announce twice what the box lets bodies without a login hold.
  const std::string held_head = onvif_head(65536);
  std::vector<int> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 32; ++i) {
      int fd = loopback_connect_from(source, box.http_port);
      ASSERT_GE(fd, 0) << source;
      ASSERT_EQ(::send(fd, held_head.data(), held_head.size(), MSG_NOSIGNAL), ssize_t(held_head.size()));
      held.push_back(fd);
    }
  }
  // Every head has been read once each held connection is still open with
  // nothing answered, and a request behind them all has been answered.
  std::string warm = two_writes(box.http_port);
  ASSERT_NE(warm.find("HTTP/1.1 "), std::string::npos) << box.proc.output();

  int split_answered = 0, expect_answered = 0, continued = 0;
  std::string last_split, last_expect;
  const std::string body_file = make_temp_dir("held-bodies") + "/clock.xml";
  ASSERT_TRUE(write_whole_file(body_file, clock_envelope));
  for (int i = 0; i < 10; ++i) {
    last_split = two_writes(box.http_port);
    split_answered += last_split.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && last_split.find(clock_answer) != std::string::npos;

    // curl sends the head, waits for "100 Continue" (up to the time given),
    // then the body.
    std::string log;
    run_and_capture({"curl", "-sv", "--max-time", "8", "--expect100-timeout", "3", "--interface", "127.0.0.9",
                     "-H", "Content-Type: application/soap+xml; charset=utf-8", "-H", "Expect: 100-continue",
                     "--data-binary", "@" + body_file, box.url("/onvif/device_service")},
                    log, 20);
    last_expect = log;
    continued += log.find("< HTTP/1.1 100 Continue") != std::string::npos;
    expect_answered += log.find("< HTTP/1.1 200 OK") != std::string::npos && log.find(clock_answer) != std::string::npos;
  }
  remove_tree(body_file.substr(0, body_file.rfind('/')));
  EXPECT_GE(split_answered, 9) << last_split;
  EXPECT_GE(expect_answered, 9) << last_expect;
  EXPECT_GE(continued, 9) << "the client waiting to send its body was not told to\n" << last_expect;

  // None of the heads was refused for the body it announced (the request
  // limit may have ended them since, on a slow machine).
  for (int fd : held) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    std::string got = n > 0 ? std::string(buf, size_t(n)) : "";
    EXPECT_EQ(got.find(" 503 "), std::string::npos) << got;
    ::close(fd);
  }
  EXPECT_TRUE(box.proc.running());
}
