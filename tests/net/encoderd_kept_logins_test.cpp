// encoderd on a 64-place table: a client that proves the login takes a
// kept place whether the login comes in its head or, as ONVIF clients send
// it, as a UsernameToken in a small SOAP body; and a logged-in newcomer
// that finds no place is told to come back, never that its login is wrong.
#include "servers/net/conn_limits.h"
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int table_size = 64;
constexpr int nofile = reserved_descriptors + table_size * descriptors_per_connection;
const char* const operator_address = "127.0.0.9";
const std::string basic = "Authorization: Basic b3duZXI6czNjcmV0LVB3\r\n";  // owner:s3cret-Pw

bool descriptor_limit_allows() {
  rlimit own{};
  return ::getrlimit(RLIMIT_NOFILE, &own) == 0 && (own.rlim_max == RLIM_INFINITY || own.rlim_max >= rlim_t(nofile));
}

bool start_box(encoderd_run& box, const std::string& more_ini = "") {
  if (!box.start("g0_s0_http_ts_enable:1\nhtml_username:owner\nhtml_password:s3cret-Pw\n" + more_ini, nofile, nofile))
    return false;
  std::string body;
  for (int i = 0; i < 80 && (curl_get(box.url("/0.ts"), body, 1) != 200 || body.empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return !body.empty();
}

// Reads whatever is there; false once the peer has closed.
bool drain(int fd, std::string* text = nullptr) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (text && text->size() < 65536) text->append(buf, size_t(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

// Everything the box sends on fd until it closes or 5 s have passed.
std::string answer_of(int fd) {
  std::string answer;
  for (int waited = 0; waited < 5000 && drain(fd, &answer); waited += 20) {
    if (answer.find("\r\n\r\n") != std::string::npos) {
      size_t at = answer.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : size_t(std::atol(answer.c_str() + at + 16));
      if (answer.size() >= answer.find("\r\n\r\n") + 4 + length) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answer;
}

// Media viewers of /0.ts, count from each address, read on a thread of
// their own. A viewer the box closes or turns away comes back, as a player
// does: a place the box was still letting go of when the viewers came is
// taken again once it is free.
class viewers {
 public:
  viewers(const encoderd_run& box, const std::vector<std::string>& from, int count) : port_(box.http_port) {
    for (const std::string& a : from)
      for (int i = 0; i < count; ++i) held_.push_back({a, -1});
    thread_ = std::thread([this] {
      while (!stop_) {
        int open = 0;
        for (auto& h : held_) {
          if (h.fd != -1 && drain(h.fd)) {
            ++open;
            continue;
          }
          if (h.fd != -1) ::close(h.fd);
          h.fd = loopback_connect_from(h.from, port_, true);
          if (h.fd != -1) write_all(h.fd, "GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n");
        }
        open_ = open;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~viewers() {
    stop_ = true;
    thread_.join();
    for (auto& h : held_)
      if (h.fd != -1) ::close(h.fd);
  }
  int open() const { return open_.load(); }

 private:
  struct held {
    std::string from;
    int fd;
  };
  int port_;
  std::vector<held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::thread thread_;
};

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, int(n))));
  return out;
}

// A GetDeviceInformation request whose SOAP header carries a WS-Security
// UsernameToken (PasswordDigest) for user and password.
std::string device_information_post(const std::string& user, const std::string& password) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  char created[32];
  time_t now = ::time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &t);
  std::string text = std::string(reinterpret_cast<char*>(nonce), sizeof nonce) + created + password;
  unsigned char sha[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), sha, &n, EVP_sha1(), nullptr);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Header><wsse:Security "
      "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
      "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
      "<wsse:UsernameToken><wsse:Username>" +
      user +
      "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
      base64(sha, n) + "</wsse:Password><wsse:Nonce>" + base64(nonce, sizeof nonce) + "</wsse:Nonce><wsu:Created>" +
      created + "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header><s:Body><tds:GetDeviceInformation/>"
      "</s:Body></s:Envelope>";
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
  viewers crowd(box, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"},
                anonymous_places / 6);
  for (int waited = 0; crowd.open() != anonymous_places && waited < 10000; waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(crowd.open(), anonymous_places);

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
      EXPECT_EQ(crowd.open(), anonymous_places);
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
