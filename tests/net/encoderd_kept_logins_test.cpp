// encoderd on a 64-place table: a client that proves the login takes a
// kept place whether the login comes in its head or, as ONVIF clients send
// it, as a UsernameToken in a small SOAP body; and a logged-in newcomer
// that finds no place is told to come back, never that its login is wrong.
#include "tests/net/encoderd_run.h"
#include "tests/net/small_table.h"
#include "tests/support/soap_envelope.h"
#include "tests/net/net_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string basic = "Authorization: Basic b3duZXI6czNjcmV0LVB3\r\n";  // owner:s3cret-Pw

// Everything the box sends on fd until it closes or 5 s have passed.
std::string answer_of(int fd) {
  std::string answer;
  for (int waited = 0; waited < 5000 && drain(fd, &answer, 65536); waited += 20) {
    if (answer.find("\r\n\r\n") != std::string::npos) {
      size_t at = answer.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : size_t(std::atol(answer.c_str() + at + 16));
      if (answer.size() >= answer.find("\r\n\r\n") + 4 + length) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answer;
}

// A GetDeviceInformation request whose SOAP header carries a WS-Security
// UsernameToken (PasswordDigest) for user and password.
std::string device_information_post(const std::string& user, const std::string& password) {
  const std::string body = soap_envelope("<tds:GetDeviceInformation/>", user, password);
  return "POST /onvif/device_service HTTP/1.1\r\nHost: a\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(encoderd_kept_logins, an_onvif_client_logging_in_by_its_token_is_answered_beside_a_crowd_of_viewers) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box, "onvif_password_enable:1\n")) << box.proc.output();
  // As many viewers as there are anonymous places, spread evenly over six
  // addresses: they take all of them, and none gives way to another.
  const int anonymous_places = table_size - 2 * (table_size / kept_share);
  crowd viewers(box.http_port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"},
                anonymous_places / 6, {"GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n"});
  for (int waited = 0; viewers.open() != anonymous_places && waited < 10000; waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(viewers.open(), anonymous_places);

  struct token_case {
    const char* what;
    std::string password;
    const char* status;
  };
  const token_case cases[] = {
      {"the right token", "s3cret-Pw", "HTTP/1.1 200 "},
      // A wrong token proves nothing: it learns to log in.
      {"a wrong token", "wrong-Pw", "HTTP/1.1 401 "},
  };
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 5; ++i) {
      int fd = loopback_connect_from(operator_address, box.http_port);
      ASSERT_GE(fd, 0);
      write_all(fd, device_information_post("owner", c.password));
      std::string answer = answer_of(fd);
      ::close(fd);
      EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
      if (std::string(c.status) == "HTTP/1.1 200 ") {
        EXPECT_NE(answer.find("GetDeviceInformationResponse"), std::string::npos) << answer.substr(0, 400);
      }
    }
    // A proven login takes a kept place: the viewers played on meanwhile.
    // (A wrong token is a stranger like any other, and the table may end a
    // viewer of the address holding the most to let it in.)
    if (std::string(c.status) == "HTTP/1.1 200 ") {
      EXPECT_EQ(viewers.open(), anonymous_places);
    }
  }
  EXPECT_TRUE(box.proc.running());
}

TEST(encoderd_kept_logins, a_logged_in_newcomer_finding_no_place_is_told_to_come_back) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box)) << box.proc.output();
  // Logged-in keep-alives from several addresses, each answered and then
  // idle, until the table has no place left for the next.
  std::vector<int> kept;
  int answered = 0;
  std::vector<std::string> refusals;
  for (int i = 0; i < table_size + 16; ++i) {
    int fd = loopback_connect_from("127.0.0." + std::to_string(11 + i % 8), box.http_port);
    ASSERT_GE(fd, 0);
    write_all(fd, "GET /get_sys HTTP/1.1\r\nHost: a\r\n" + basic + "\r\n");
    std::string answer = answer_of(fd);
    if (answer.rfind("HTTP/1.1 200 ", 0) == 0) {
      ++answered;
      kept.push_back(fd);
      continue;
    }
    refusals.push_back(answer);
    ::close(fd);
  }
  EXPECT_GT(answered, table_size / 2);
  ASSERT_FALSE(refusals.empty()) << "the table never filled";
  for (const std::string& r : refusals) {
    EXPECT_EQ(r.rfind("HTTP/1.1 503 ", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nRetry-After: "), std::string::npos) << r;
    EXPECT_EQ(r.find("WWW-Authenticate"), std::string::npos) << r;
  }
  for (int fd : kept) ::close(fd);
}
