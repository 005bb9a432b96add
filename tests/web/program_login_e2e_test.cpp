// A whole encoderd in host mode, as management programs and players log in to
// it: a program whose User-Agent begins "Mozilla/" (PowerShell) changes the
// box with its Digest login while browsers that name no origin are refused
// with a reason; and a Digest answer for a nonce the box handed out before a
// restart is told stale, on the web and on RTSP, so the client retries with
// a new nonce instead of asking its user again.
#include "core/file_util.h"
#include "core/md5.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/web/loopback_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs a real encoderd against a temporary root directory and talks to it over HTTP through curl
// and over RTSP through plain sockets. The fixture writes the configuration once and starts the
// process; the ports and the root stay the same for the whole test, so a test can stop the box and
// start it again as the same box with only its memory lost. Each curl call returns the status,
// head and body as one value, and the nonces taken from such heads feed hand-made Digest answers
// that curl itself would not send.
struct http_answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Each test gets its own root directory, ports and process. The order in SetUp matters: the
// configuration has to be on disk before start_box launches the program that is pointed at that
// root.
class program_login : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("program-login");
    http_ = free_tcp_port();
    rtsp_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    // p_http_port is the port the curl helper asks, so it is kept in http_; the other two ports
    // are free ones no test here connects to. The login written here, admin with pw, is the one
    // every right login below uses.
    write_whole_file(root_ + "/box/box.ini", "p_http_port:" + std::to_string(http_) +
                                                 "\r\nhttp_port:" + std::to_string(free_tcp_port()) +
                                                 "\r\nrtsp_port:" + std::to_string(free_tcp_port()) +
                                                 "\r\nhttps_enable:0\r\nhtml_username:admin\r\nhtml_password:pw\r\n"
                                                 "httpts_password_enable:1\r\n");
    start_box();
  }
  void TearDown() override {
    // The output is added to the report before the process is stopped and its root removed, and
    // only when something failed.
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box_.output_for_a_failure();
    box_.stop();
    remove_box_root(root_);
  }

  void start_box() {
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_), "-w", "0"}, {"ENCODERD_ROOT=" + root_},
                           root_ + ".out"));
    // Returns once the program has printed its RTSP port, or fails after 30 seconds, so that
    // requests do not race the start. An ASSERT in a helper leaves only the helper, not the test
    // that called it.
    ASSERT_TRUE(box_.wait_for_output("rtsp:" + std::to_string(rtsp_), 30000)) << box_.output();
  }

  // curl with the options on the target; the head and the body apart.
  http_answer curl(std::vector<std::string> options, const std::string& target) {
    // Both files are reused by every call and are removed first, so a curl that gets no answer
    // cannot leave the previous head or body to be read as its own.
    std::string head_file = root_ + "/curl-head", body_file = root_ + "/curl-body";
    ::unlink(head_file.c_str());
    ::unlink(body_file.c_str());
    std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "10", "-D", head_file, "-o", body_file,
                                  "-w", "%{http_code}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(http_) + target);
    std::string log;
    run_and_capture(argv, log, 20);
    http_answer a;
    // The -w option prints the status last, but error text may stand before it, so only the
    // trailing digits count. For "401" nothing else is found and parsing starts at 0; for
    // "text\n401" the last other character is at 4 and parsing starts at 5.
    size_t digits = log.find_last_not_of("0123456789");
    a.status = std::atoi(log.c_str() + (digits == std::string::npos ? 0 : digits + 1));
    // When curl logs in with --digest it goes through a challenge first, and the dump then holds
    // the heads of both replies, while the status is that of the last one.
    a.head = read_whole_file(head_file);
    a.body = read_whole_file(body_file);
    return a;
  }

  // One RTSP request on a new connection; the reply head.
  std::string rtsp_ask(const std::string& request) {
    int fd = loopback_connect(rtsp_);
    if (fd < 0) return "";
    loopback_write(fd, request);
    std::string reply;
    // Reads piece by piece until the blank line that ends the head, at most 50 times, so a reply
    // that never completes ends the loop; the read after it picks up what still follows.
    for (int i = 0; i < 50 && reply.find("\r\n\r\n") == std::string::npos; ++i) reply += loopback_read(fd, 1, 200);
    reply += loopback_read(fd, 4096, 200);
    ::close(fd);
    return reply;
  }

  std::string rtsp_url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/0"; }

  std::string root_;
  int http_ = 0, rtsp_ = 0;
  child_process box_;
};

// Returns the text between the quotes of the first nonce=" in the head, whose seven characters are
// skipped, or an empty string when there is none.
std::string nonce_of(const std::string& head) {
  size_t at = head.find("nonce=\"");
  return at == std::string::npos ? "" : head.substr(at + 7, head.find('"', at + 7) - at - 7);
}

// A client's Digest answer (qop auth) for the nonce.
std::string digest_answer(const std::string& method, const std::string& uri, const std::string& nonce,
                          const std::string& password) {
  // The realm, nonce count and client nonce are hashed here and sent in the header below, so each
  // must be spelled the same in both places; a difference would make even the right password fail.
  std::string ha1 = md5_hex("admin:quib:" + password);
  std::string ha2 = md5_hex(method + ":" + uri);
  std::string response = md5_hex(ha1 + ":" + nonce + ":00000001:5ccc069c:auth:" + ha2);
  return "Digest username=\"admin\", realm=\"quib\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", qop=auth, nc=00000001, cnonce=\"5ccc069c\", response=\"" + response + "\"";
}

TEST_F(program_login, programs_change_the_box_with_their_own_agent_and_browsers_naming_no_origin_are_told_why) {
  // The order of the rows matters: further down rows[8] is taken as Chrome and rows[9] as Firefox.
  // A new row belongs at the end, or those indices have to move with it.
  struct agent_row {
    const char* what;
    std::string agent;
    bool browser;
  } rows[] = {
      {"Windows PowerShell 5.1",
       "Mozilla/5.0 (Windows NT; Windows NT 10.0; en-US) WindowsPowerShell/5.1.19041.3031", false},
      {"PowerShell 7",
       "Mozilla/5.0 (Windows NT 10.0; Microsoft Windows 10.0.19045; en-US) PowerShell/7.4.0", false},
      {"curl", "curl/8.5.0", false},
      {"wget", "Wget/1.21.4", false},
      {"python-requests", "python-requests/2.31.0", false},
      {"Postman", "PostmanRuntime/7.36.0", false},
      {"VLC", "VLC/3.0.20 LibVLC/3.0.20", false},
      {"ffmpeg", "Lavf/60.16.100", false},
      {"Chrome",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "Safari/537.36",
       true},
      {"Firefox", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0", true},
      {"Safari",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 "
       "Safari/605.1.15",
       true},
      {"Edge",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "Safari/537.36 Edg/124.0.2478.51",
       true},
      {"Opera",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
       "Safari/537.36 OPR/110.0.0.0",
       true},
      {"Samsung Internet",
       "Mozilla/5.0 (Linux; Android 14; SM-S921B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/25.0 "
       "Chrome/121.0.0.0 Mobile Safari/537.36",
       true},
      {"Internet Explorer 11", "Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0; rv:11.0) like Gecko", true},
      {"Internet Explorer 6", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)", true},
      {"Opera 12", "Opera/9.80 (Windows NT 6.1; WOW64) Presto/2.12.388 Version/12.18", true},
  };
  for (const agent_row& r : rows) {
    // Every row brings the same right login and names no origin, so the agent string alone decides
    // between 200 and 403.
    http_answer a = curl({"--digest", "-u", "admin:pw", "-A", r.agent}, "/set_adv");
    if (r.browser) {
      EXPECT_EQ(a.status, 403) << r.what << "\n" << a.head;
      EXPECT_NE(a.head.find("Content-Type: text/plain"), std::string::npos) << r.what << "\n" << a.head;
      EXPECT_NE(a.body.find("another site"), std::string::npos) << r.what << "\n" << a.body;
    } else {
      EXPECT_EQ(a.status, 200) << r.what << "\n" << a.head << a.body;
    }
  }
  // The browser's own page names the box, and is taken.
  http_answer own = curl({"--digest", "-u", "admin:pw", "-A", rows[8].agent, "-e",
                          "http://127.0.0.1:" + std::to_string(http_) + "/index.htm"},
                         "/set_adv");
  // This is the Chrome agent that was refused in the loop; the only thing added is the Referer
  // from -e, which carries the box's own address and port.
  EXPECT_EQ(own.status, 200) << own.head;

  // An upload from a browser naming no origin is refused with the reason too.
  write_whole_file(root_ + "/up.rar", "not an archive");
  // The -F option makes curl send a multipart POST. The file need not be a real archive, since the
  // request is to be refused for its missing origin.
  http_answer upload = curl({"--digest", "-u", "admin:pw", "-A", rows[9].agent, "-F", "file=@" + root_ + "/up.rar"},
                            "/up.rar");
  EXPECT_EQ(upload.status, 403) << upload.head;
  EXPECT_NE(upload.body.find("another site"), std::string::npos) << upload.body;
}

TEST_F(program_login, a_digest_answer_for_a_nonce_from_before_a_restart_is_stale) {
  http_answer challenge = curl({}, "/get_status");
  ASSERT_EQ(challenge.status, 401) << challenge.head;
  std::string web_nonce = nonce_of(challenge.head);
  std::string rtsp_challenge = rtsp_ask("DESCRIBE " + rtsp_url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_NE(rtsp_challenge.find("RTSP/1.0 401"), std::string::npos) << rtsp_challenge;
  std::string rtsp_nonce = nonce_of(rtsp_challenge);
  // Without a nonce from each server the answers built below would prove nothing, so the test
  // stops here if either is missing.
  ASSERT_FALSE(web_nonce.empty());
  ASSERT_FALSE(rtsp_nonce.empty());

  // The new process gets the same root, ports and login, so the old nonces are the only thing it
  // cannot know.
  box_.stop();
  start_box();

  struct row {
    const char* what;
    std::string password;
    bool stale;
  } rows[] = {
      {"the right password", "pw", true},
      {"a wrong password", "px", false},
  };
  for (const row& r : rows) {
    http_answer web = curl({"-H", "Authorization: " + digest_answer("GET", "/get_status", web_nonce, r.password)},
                           "/get_status");
    EXPECT_EQ(web.status, 401) << r.what << "\n" << web.head;
    // Both rows use the old nonce and both get 401, but only the right password is told
    // stale=true. A client with a wrong password is not told so, because a retry with a new nonce
    // would not help it.
    EXPECT_EQ(web.head.find("stale=true") != std::string::npos, r.stale) << r.what << "\n" << web.head;
    EXPECT_NE(nonce_of(web.head), web_nonce) << r.what;

    std::string rtsp = rtsp_ask("DESCRIBE " + rtsp_url() + " RTSP/1.0\r\nCSeq: 2\r\nAuthorization: " +
                                digest_answer("DESCRIBE", rtsp_url(), rtsp_nonce, r.password) + "\r\n\r\n");
    EXPECT_NE(rtsp.find("RTSP/1.0 401"), std::string::npos) << r.what << "\n" << rtsp;
    EXPECT_EQ(rtsp.find("stale=true") != std::string::npos, r.stale) << r.what << "\n" << rtsp;
  }

  // curl, told the nonce is stale, logs in with the new one at once.
  EXPECT_EQ(curl({"--digest", "-u", "admin:pw"}, "/get_status").status, 200);
}

}  // namespace
