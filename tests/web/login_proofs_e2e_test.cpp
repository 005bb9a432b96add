// A whole encoderd in host mode, judging the login proofs a request carries:
// each wrong one is told once in the summaries of wrong logins, whether its
// body came with its head or after it, whatever else came in the same write
// and whatever else the request carried
// (a Digest answer played back, and so told stale, spares only itself); and
// a login refused before its password was weighed (another scheme than
// Basic or Digest, a Digest answer naming a quality of protection the box
// did not offer, a nonce it never issued or a uri other than the request's)
// is refused on the web, HTTPS, ONVIF and RTSP alike, and is no wrong login,
// nor is a right password refused for its token's time or nonce, which is
// told once for each request that needed the login. Header names and
// schemes are read in any letter case.
#include "core/file_util.h"
#include "core/md5.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/support/soap_envelope.h"
#include "tests/web/loopback_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string nonce_of(const std::string& head) {
  size_t at = head.find("nonce=\"");
  return at == std::string::npos ? "" : head.substr(at + 7, head.find('"', at + 7) - at - 7);
}

// A client's Digest answer for the nonce, hashed as qop "auth" asks (the
// method and uri, no body) whatever qop it names.
std::string digest_answer(const std::string& method, const std::string& uri, const std::string& nonce,
                          unsigned count, const std::string& password = "pw", const std::string& qop = "auth") {
  char nc[16];
  std::snprintf(nc, sizeof nc, "%08x", count);
  std::string ha1 = md5_hex("admin:quib:" + password);
  std::string ha2 = md5_hex(method + ":" + uri);
  std::string response = md5_hex(ha1 + ":" + nonce + ":" + nc + ":5ccc069c:" + qop + ":" + ha2);
  return "Digest username=\"admin\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", qop=" + qop +
         ", nc=" + nc + ", cnonce=\"5ccc069c\", response=\"" + response + "\"";
}

// The next n whole replies (head, and the body its Content-Length
// announces) read from fd, fewer when the peer closed or 10 s passed.
std::vector<std::string> read_replies(int fd, size_t n) {
  std::vector<std::string> replies;
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (replies.size() < n && std::chrono::steady_clock::now() < until) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = size_t(std::atol(got.c_str() + at + 16));
      if (got.size() >= end + 4 + length) {
        replies.push_back(got.substr(0, end + 4 + length));
        got.erase(0, end + 4 + length);
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0) break;
    char buf[4096];
    ssize_t got_now = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got_now == 0) break;
    if (got_now > 0) got.append(buf, size_t(got_now));
  }
  return replies;
}

std::string read_reply(int fd) {
  std::vector<std::string> one = read_replies(fd, 1);
  return one.empty() ? std::string() : one.front();
}

// What the summaries of wrong logins told, added up over their lines.
struct wrong_logins {
  long total = 0, web = 0, rtsp = 0, onvif = 0;
  std::string lines;
};

wrong_logins wrong_logins_in(const std::string& log) {
  const std::string marker = "wrong logins since the last report: ";
  wrong_logins told;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    std::string line = log.substr(at + marker.size(), log.find('\n', at) - at - marker.size());
    told.lines += line + "\n";
    told.total += std::atol(line.c_str());
    std::string places = line.substr(0, line.find(')'));
    auto of = [&](const std::string& place) {
      size_t p = places.find(place + " ");
      return p == std::string::npos ? 0L : std::atol(places.c_str() + p + place.size() + 1);
    };
    told.web += of("web");
    told.rtsp += of("RTSP");
    told.onvif += of("ONVIF");
  }
  return told;
}

// How many of what the summaries told, added up over their lines
// ("<n> <what> since the last report").
long events_told(const std::string& log, const std::string& what) {
  const std::string marker = " " + what + " since the last report";
  long told = 0;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    size_t begin = log.find_last_not_of("0123456789", at - 1);
    told += std::atol(log.c_str() + (begin == std::string::npos ? 0 : begin + 1));
  }
  return told;
}

class login_proofs : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box_.output_for_a_failure();
    box_.stop();
    if (!root_.empty()) remove_box_root(root_);
  }

  // The box with the login admin:pw, the stream login on and the ini lines.
  void start_box(const std::string& ini) {
    root_ = make_temp_dir("login-proofs");
    http_ = free_tcp_port();
    https_ = free_tcp_port();
    rtsp_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    write_whole_file(root_ + "/box/box.ini", "p_http_port:" + std::to_string(http_) +
                                                 "\r\nhttp_port:" + std::to_string(free_tcp_port()) +
                                                 "\r\nrtsp_port:" + std::to_string(free_tcp_port()) +
                                                 "\r\nhtml_username:admin\r\nhtml_password:pw\r\n"
                                                 "httpts_password_enable:1\r\ng0_s0_rtsp_enable:1\r\n" +
                                                 ini);
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-s", std::to_string(https_), "-w", "0"},
                           {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
    ASSERT_TRUE(box_.wait_for_output("rtsp:" + std::to_string(rtsp_), 30000)) << box_.output();
  }

  // The orderly stop writes what the summaries still hold: all they counted.
  wrong_logins stop_and_read_summaries() {
    ::kill(box_.pid, SIGTERM);
    EXPECT_TRUE(box_.wait_for([&] { return !box_.running(); }, 120));
    std::string log = box_.output();
    EXPECT_NE(log.find("] stopped"), std::string::npos);
    return wrong_logins_in(log);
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

  std::string web_nonce() { return nonce_of(ask_once(http_, "GET /get_version HTTP/1.1\r\nHost: box\r\n\r\n")); }

  static std::string post(const std::string& target, const std::string& authorization, const std::string& type,
                          const std::string& body, const std::string& more_headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: box\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (authorization.empty() ? std::string() : "Authorization: " + authorization + "\r\n") + more_headers +
           "\r\n" + body;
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

const std::string soap_type = "application/soap+xml; charset=utf-8";

// Wrong Digest logins on POSTs, their bodies coming with their heads, after
// them, or several requests in one write: each is told once.
TEST_F(login_proofs, each_wrong_digest_login_is_told_once_however_its_request_comes) {
  start_box("https_enable:0\r\n");
  const std::string body = "a=1&b=2&c";
  auto wrong_post = [&](const std::string& more_headers) {
    const std::string nonce = web_nonce();
    EXPECT_EQ(nonce.size(), 64u);
    return post("/get_version", digest_answer("POST", "/get_version", nonce, 1, "px"), "text/plain", body,
                more_headers);
  };
  const std::string asking = wrong_post("Expect: 100-continue\r\n");
  struct row {
    const char* what;
    std::string first;
    std::string after_continue;  // sent once the box asks for the body (none: empty)
    int requests;
  } rows[] = {
      {"the body with its head", wrong_post(""), "", 1},
      {"the body once the box asks for it", asking.substr(0, asking.size() - body.size()), body, 1},
      {"three requests in one write", wrong_post("") + wrong_post("") + wrong_post(""), "", 3},
  };
  int sent = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    int fd = loopback_connect(http_);
    ASSERT_GE(fd, 0);
    loopback_write(fd, r.first);
    if (!r.after_continue.empty()) {
      EXPECT_EQ(read_reply(fd), "HTTP/1.1 100 Continue\r\n\r\n");
      loopback_write(fd, r.after_continue);
    }
    std::vector<std::string> replies = read_replies(fd, size_t(r.requests));
    EXPECT_EQ(replies.size(), size_t(r.requests));
    for (const std::string& reply : replies) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
      EXPECT_EQ(reply.find("stale=true"), std::string::npos) << reply;
    }
    ::close(fd);
    sent += r.requests;
  }

  wrong_logins told = stop_and_read_summaries();
  EXPECT_EQ(told.total, sent) << told.lines;
  EXPECT_EQ(told.web, sent) << told.lines;
}

// The operator's Digest header, seen and sent again word for word (now
// stale), with a proof of its own that is wrong: the stale answer is no wrong
// login, the other proof is one.
TEST_F(login_proofs, a_stale_digest_answer_spares_only_itself) {
  start_box("https_enable:0\r\nonvif_password_enable:0\r\n");
  const std::string get_users = "<tds:GetUsers/>";

  // A UsernameToken made with a wrong password beside the played-back header
  // of the operator's POST to the device service.
  std::string nonce = web_nonce();
  ASSERT_EQ(nonce.size(), 64u);
  const std::string onvif_header = digest_answer("POST", "/onvif/device_service", nonce, 1);
  std::string first = ask_once(http_, post("/onvif/device_service", onvif_header, soap_type, soap_envelope(get_users)));
  ASSERT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first;
  for (int i = 0; i < 5; ++i) {
    std::string reply = ask_once(
        http_, post("/onvif/device_service", onvif_header, soap_type, soap_envelope(get_users, "admin", "px")));
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("ter:NotAuthorized"), std::string::npos) << reply;
  }

  // A wrong password in the parameters beside the played-back header of the
  // operator's POST.
  nonce = web_nonce();
  const std::string operator_header = digest_answer("POST", "/get_version", nonce, 1);
  std::string taken = ask_once(http_, post("/get_version", operator_header, "text/plain", "x=1"));
  ASSERT_EQ(taken.rfind("HTTP/1.1 200 ", 0), 0u) << taken;
  std::string again = ask_once(
      http_, post("/get_version", operator_header, "application/x-www-form-urlencoded", "user=admin&pass=px"));
  EXPECT_EQ(again.rfind("HTTP/1.1 401 ", 0), 0u) << again;
  EXPECT_NE(again.find("stale=true"), std::string::npos) << again;

  wrong_logins told = stop_and_read_summaries();
  EXPECT_EQ(told.onvif, 5) << told.lines;
  EXPECT_EQ(told.web, 1) << told.lines;
  EXPECT_EQ(told.total, 6) << told.lines;
}

// The box offers qop "auth" alone: an answer naming auth-int, computed as
// for auth with the right password, is refused with a fresh challenge (not
// stale: it is no right answer), and the same answer naming auth is taken.
// Nor does another scheme, a nonce the box never issued or a uri other than
// the request's have a password weighed: each is refused, not stale.
TEST_F(login_proofs, a_login_whose_password_is_not_weighed_is_refused_everywhere_and_is_no_wrong_login) {
  start_box("https_enable:1\r\nhttps_port:0\r\nonvif_password_enable:1\r\n");
  ASSERT_TRUE(box_.wait_for([&] { return tcp_port_answers(https_); }, 30));
  const std::string device_information = soap_envelope("<tds:GetDeviceInformation/>");

  // curl sends the Authorization value as given: the status and the head.
  auto curl = [&](const std::string& url, const std::string& authorization, const std::string& body) {
    std::string head_file = root_ + "/curl-head";
    ::unlink(head_file.c_str());
    std::vector<std::string> argv{"curl", "-s", "-S", "-k", "--max-time", "10", "-D", head_file, "-o", "/dev/null",
                                  "-w", "%{http_code}"};
    if (!authorization.empty()) argv.insert(argv.end(), {"-H", "Authorization: " + authorization});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: " + soap_type, "--data-binary", body});
    argv.push_back(url);
    std::string out;
    run_and_capture(argv, out, 20);
    return out.substr(out.size() < 3 ? 0 : out.size() - 3) + "\n" + read_whole_file(head_file);
  };
  // Basic needs no nonce: wait until the stream is described.
  std::string described;
  for (int i = 0; i < 150 && described.rfind("RTSP/1.0 200 ", 0) != 0; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    described = ask_once(rtsp_, describe("Basic YWRtaW46cHc="));  // admin:pw
  }
  ASSERT_EQ(described.rfind("RTSP/1.0 200 ", 0), 0u) << described;
  const std::string http = "http://127.0.0.1:" + std::to_string(http_);
  const std::string https = "https://127.0.0.1:" + std::to_string(https_);

  struct place {
    const char* what;
    std::string method, uri;
    // The reply to a request carrying the Authorization value (none: empty).
    std::function<std::string(const std::string&)> ask;
    std::string refused, taken;  // how the reply begins
  };
  const place places[] = {
      {"web", "GET", "/get_version", [&](const std::string& a) { return curl(http + "/get_version", a, ""); },
       "401\n", "200\n"},
      {"HTTPS", "GET", "/get_version", [&](const std::string& a) { return curl(https + "/get_version", a, ""); },
       "401\n", "200\n"},
      {"ONVIF", "POST", "/onvif/device_service",
       [&](const std::string& a) { return curl(http + "/onvif/device_service", a, device_information); }, "401\n",
       "200\n"},
      {"RTSP", "DESCRIBE", rtsp_url(), [&](const std::string& a) { return ask_once(rtsp_, describe(a)); },
       "RTSP/1.0 401 ", "RTSP/1.0 200 "},
  };
  for (const place& p : places) {
    SCOPED_TRACE(p.what);
    const std::string nonce = nonce_of(p.ask(""));
    ASSERT_EQ(nonce.size(), 64u);
    std::string refused = p.ask(digest_answer(p.method, p.uri, nonce, 1, "pw", "auth-int"));
    EXPECT_EQ(refused.rfind(p.refused, 0), 0u) << refused;
    EXPECT_EQ(refused.find("stale=true"), std::string::npos) << refused;
    EXPECT_EQ(nonce_of(refused).size(), 64u) << refused;
    EXPECT_NE(nonce_of(refused), nonce) << refused;
    const struct {
      const char* what;
      std::string authorization;
    } unweighed[] = {
        {"a scheme neither Basic nor Digest", "Bearer x"},
        {"a nonce the box never issued", digest_answer(p.method, p.uri, "dcf6e0e1b1c04ad1", 1)},
        {"a uri other than the request's", digest_answer(p.method, p.uri + "x", nonce, 1)},
    };
    for (const auto& u : unweighed) {
      SCOPED_TRACE(u.what);
      std::string reply = p.ask(u.authorization);
      EXPECT_EQ(reply.rfind(p.refused, 0), 0u) << reply;
      EXPECT_EQ(reply.find("stale=true"), std::string::npos) << reply;
    }
    std::string taken = p.ask(digest_answer(p.method, p.uri, nonce, 2));
    EXPECT_EQ(taken.rfind(p.taken, 0), 0u) << taken;
  }

  // Refused before its password was weighed, it told a guesser nothing: no
  // wrong login, on any server.
  wrong_logins told = stop_and_read_summaries();
  EXPECT_EQ(told.total, 0) << told.lines;
}

// A right Digest header beside a UsernameToken whose password is right but
// whose time is out (its client's clock is off) or whose nonce was taken
// before: the request is taken, and no wrong login is told; the summaries
// tell the token's time and its played-back nonce apart instead.
TEST_F(login_proofs, a_right_password_refused_for_its_time_or_nonce_is_no_wrong_login) {
  start_box("https_enable:0\r\nonvif_password_enable:1\r\n");
  const std::string get_users = "<tds:GetUsers/>";
  const std::string played_back = soap_envelope(get_users, "admin", "pw");
  struct row {
    const char* what;
    std::string envelope;
  } rows[] = {
      {"a token made an hour ago", soap_envelope(get_users, "admin", "pw", -3600)},
      {"a token made an hour ahead", soap_envelope(get_users, "admin", "pw", 3600)},
      {"a token taken once", played_back},
      {"the same token again", played_back},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string nonce = web_nonce();
    ASSERT_EQ(nonce.size(), 64u);
    std::string reply = ask_once(http_, post("/onvif/device_service",
                                             digest_answer("POST", "/onvif/device_service", nonce, 1), soap_type,
                                             r.envelope));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("<tt:Username>admin</tt:Username>"), std::string::npos) << reply;
  }
  // Without the header the token's refusal is the request's: the challenge.
  std::string alone = ask_once(http_, post("/onvif/device_service", "", soap_type, played_back));
  EXPECT_EQ(alone.rfind("HTTP/1.1 401 ", 0), 0u) << alone;
  // A request that needs no login tells nothing of its token: the clock an
  // ONVIF client asks first, with a token an hour off, on a new connection
  // and behind another request on the same one.
  const std::string clock_request = post("/onvif/device_service", "", soap_type,
                                         soap_envelope("<tds:GetSystemDateAndTime/>", "admin", "pw", -3600));
  std::string clock = ask_once(http_, clock_request);
  EXPECT_EQ(clock.rfind("HTTP/1.1 200 ", 0), 0u) << clock;
  EXPECT_NE(clock.find("GetSystemDateAndTimeResponse"), std::string::npos) << clock;
  int fd = loopback_connect(http_);
  ASSERT_GE(fd, 0);
  loopback_write(fd, clock_request + clock_request);
  std::vector<std::string> clocks = read_replies(fd, 2);
  ::close(fd);
  ASSERT_EQ(clocks.size(), 2u);
  for (const std::string& c : clocks) EXPECT_EQ(c.rfind("HTTP/1.1 200 ", 0), 0u) << c;

  wrong_logins told = stop_and_read_summaries();
  EXPECT_EQ(told.total, 0) << told.lines;
  const std::string log = box_.output();
  EXPECT_EQ(events_told(log, "ONVIF tokens with the right password refused for their time (the client's clock is off)"),
            2)
      << log;
  // The last, without a header, counts too.
  EXPECT_EQ(events_told(log, "ONVIF tokens with the right password refused for a nonce used before"), 2) << log;
}

// Header names and authentication schemes in any letter case, as Node's
// fetch, HTTP/2 gateways and some ONVIF clients write them: curl's
// lower-case Basic login is taken on the web and HTTPS, and a SOAP post whose
// length comes as "content-length" is answered whole, the request behind it
// on the same connection too.
TEST_F(login_proofs, header_names_and_schemes_are_read_in_any_case) {
  start_box("https_enable:1\r\nhttps_port:0\r\nonvif_password_enable:0\r\n");
  ASSERT_TRUE(box_.wait_for([&] { return tcp_port_answers(https_); }, 30));
  auto curl = [&](const std::string& url, const std::string& header) {
    std::string out;
    run_and_capture({"curl", "-s", "-S", "-k", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                     header, url},
                    out, 20);
    return out;
  };
  const std::string http = "http://127.0.0.1:" + std::to_string(http_);
  const std::string https = "https://127.0.0.1:" + std::to_string(https_);
  for (const char* header :
       {"authorization: Basic YWRtaW46cHc=", "AUTHORIZATION: BASIC YWRtaW46cHc=", "Authorization: basic YWRtaW46cHc="}) {
    EXPECT_EQ(curl(http + "/get_version", header), "200") << header;
    EXPECT_EQ(curl(https + "/get_version", header), "200") << header;
  }
  EXPECT_EQ(curl(http + "/get_version", "authorization: basic YWRtaW46cHg="), "401");  // admin:px

  // RTSP reads the scheme so too, once the stream is described.
  std::string described;
  for (int i = 0; i < 150 && described.rfind("RTSP/1.0 200 ", 0) != 0; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    described = ask_once(rtsp_, "DESCRIBE " + rtsp_url() + " RTSP/1.0\r\ncseq: 2\r\n"
                                "authorization: basic YWRtaW46cHc=\r\n\r\n");
  }
  EXPECT_EQ(described.rfind("RTSP/1.0 200 ", 0), 0u) << described;
  EXPECT_NE(described.find("CSeq: 2\r\n"), std::string::npos) << described;

  const std::string envelope = soap_envelope("<tds:GetDeviceInformation/>");
  const std::string soap_post = "POST /onvif/device_service HTTP/1.1\r\nhost: box\r\ncontent-type: " + soap_type +
                                "\r\ncontent-length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
  const std::string next = "GET /get_version HTTP/1.1\r\nhost: box\r\nauthorization: basic YWRtaW46cHc=\r\n\r\n";
  for (bool one_write : {true, false}) {
    SCOPED_TRACE(one_write ? "in one write" : "the second request once the first is answered");
    int fd = loopback_connect(http_);
    ASSERT_GE(fd, 0);
    loopback_write(fd, one_write ? soap_post + next : soap_post);
    std::vector<std::string> replies = read_replies(fd, one_write ? 2 : 1);
    if (!one_write && loopback_write(fd, next)) {
      std::vector<std::string> second = read_replies(fd, 1);
      replies.insert(replies.end(), second.begin(), second.end());
    }
    ::close(fd);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].rfind("HTTP/1.1 200 ", 0), 0u) << replies[0];
    EXPECT_NE(replies[0].find("<tds:Manufacturer>"), std::string::npos) << replies[0];
    EXPECT_EQ(replies[1].rfind("HTTP/1.1 200 ", 0), 0u) << replies[1];
    EXPECT_NE(replies[1].find("<version>"), std::string::npos) << replies[1];
  }
}

}  // namespace
