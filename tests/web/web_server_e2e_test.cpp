// The web server on loopback ports, driven by curl, xmllint and openssl.
#include "core/log.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "servers/web/http_auth.h"
#include "servers/web/url_secrets.h"
#include "servers/servers.h"
#include "servers/web/web_manager.h"
#include "tests/support/process.h"
#include "tests/web/loopback_client.h"
#include "tests/web/web_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

const char* const getters[] = {"/get_version", "/get_sys", "/get_adv", "/get_input", "/get_output?output=3",
                               "/get_osd?enc_chn=2&osd_chn=1"};

struct curl_result {
  int status = 0;  // HTTP status, 0 when curl failed
  std::string body;
  std::string log;
};

class web_server : public web_fixture {
 protected:
  void SetUp() override {
    web_fixture::SetUp();
    set_login("admin", "pw");
    set_listen_address("127.0.0.1");
    put_file("/secret.txt", "outside the web directory");
    ::symlink(platform::box_path("/secret.txt").c_str(), platform::box_path("/tmp/web/link.htm").c_str());
  }
  void TearDown() override {
    manager.reset();
    set_listen_address("");
    web_fixture::TearDown();
  }

  void start(bool tls = false) {
    port = free_tcp_port();
    if (tls) tls_port = free_tcp_port();
    manager = std::make_unique<web_manager>();
    ASSERT_EQ(manager->start(unsigned(port), 0, unsigned(tls_port), 0), 0);
  }

  // A login switch changed while the server runs, as a setter would.
  static void set_switch(uint32_t box_config::*field, uint32_t value) {
    config_lock guard(config_mutex());
    box_cfg().*field = value;
  }

  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }

  curl_result curl(const std::vector<std::string>& options, const std::string& target, bool https = false) {
    std::string body_file = root_ + "/curl-body";
    ::unlink(body_file.c_str());
    std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "10", "-o", body_file, "-w", "%{http_code}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((https ? "https://127.0.0.1:" + std::to_string(tls_port) : "http://127.0.0.1:" + std::to_string(port)) +
                   target);
    curl_result r;
    run_and_capture(argv, r.log, 20);
    std::ifstream in(body_file);
    std::stringstream ss;
    ss << in.rdbuf();
    r.body = ss.str();
    size_t digits = r.log.find_last_not_of("0123456789");
    r.status = std::atoi(r.log.c_str() + (digits == std::string::npos ? 0 : digits + 1));
    return r;
  }

  bool xml_well_formed(const std::string& body) {
    std::string file = root_ + "/reply.xml";
    std::ofstream(file) << body;
    std::string out;
    return run_and_capture({"xmllint", "--noout", file}, out) == 0;
  }

  std::unique_ptr<web_manager> manager;
  int port = 0;
  int tls_port = 0;
};

TEST_F(web_server, getters_need_a_login_by_basic_or_digest) {
  start();
  for (const char* path : getters) {
    curl_result anonymous = curl({}, path);
    EXPECT_EQ(anonymous.status, 401) << path << anonymous.log;
    EXPECT_EQ(anonymous.body, "");
    for (const auto& login : std::vector<std::vector<std::string>>{
             {"-u", "admin:pw"}, {"--digest", "-u", "admin:pw"}, {"--basic", "-u", "admin:pw"}}) {
      curl_result r = curl(login, path);
      EXPECT_EQ(r.status, 200) << path << " " << login[0] << r.log;
      EXPECT_TRUE(xml_well_formed(r.body)) << path << r.body;
    }
    EXPECT_EQ(curl({"--digest", "-u", "admin:wrong"}, path).status, 401) << path;
    EXPECT_EQ(curl({"-u", "admin:wrong"}, path).status, 401) << path;
  }
  curl_result version = curl({"-u", "admin:pw"}, "/get_version?x=1");
  EXPECT_EQ(version.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n1.46</version>\r\n");
  EXPECT_EQ(version.body.size(), 67u);
}

TEST_F(web_server, login_passwords_never_reach_the_log) {
  set_login("admin", "Zq81-pw");
  start();
  int threshold = log_get_threshold();
  log_set_threshold(log_level_debug);
  testing::internal::CaptureStdout();
  struct row {
    const char* target;
    int status;
  } rows[] = {
      {"/get_version?user=admin&pass=Zq81-pw", 200},
      {"/get_version?user=admin&p%61ss=Zq81-pw", 200},
      {"/get_version?=|pass=Zq81-pw&user=admin", 200},
      {"/get_version?user=admin&%70ass=Zq%38%31-pw", 200},
      {"/get_version&user=admin&pass=Zq81-pw", 404},  // logged in, no such file
      {"/get_version?user=admin&p%61ss=Zq81-px", 401},
  };
  std::vector<int> statuses;
  for (const row& r : rows) statuses.push_back(curl({}, r.target).status);
  statuses.push_back(curl({"--digest", "-u", "admin:Zq81-pw"}, "/get_version").status);
  statuses.push_back(curl({"--basic", "-u", "admin:Zq81-pw"}, "/get_version").status);
  std::string log = testing::internal::GetCapturedStdout();
  log_set_threshold(threshold);
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(statuses[i], rows[i].status) << rows[i].target;
  EXPECT_EQ(statuses[std::size(rows)], 200);
  EXPECT_EQ(statuses[std::size(rows) + 1], 200);
  EXPECT_NE(log.find("get:/get_version"), std::string::npos) << log;
  for (const char* secret : {"Zq81", "Zq%38%31"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST_F(web_server, a_captured_digest_header_is_not_accepted_again) {
  platform::manual_clock clock;
  platform::set_clock(&clock);
  start();
  curl_result first = curl({"-v", "--digest", "-u", "admin:pw"}, "/get_version");
  ASSERT_EQ(first.status, 200) << first.log;
  size_t at = first.log.rfind("> Authorization: Digest ");
  ASSERT_NE(at, std::string::npos) << first.log;
  std::string header = first.log.substr(at + 2, first.log.find('\r', at) - at - 2);
  curl_result replay = curl({"-v", "-H", header}, "/get_version");
  // Buys nothing but a new challenge: a client that sent its count twice
  // knows the password and may ask again.
  EXPECT_EQ(replay.status, 401);
  EXPECT_NE(replay.log.find("stale=true"), std::string::npos) << replay.log;
  std::string other_user = header;
  other_user.replace(other_user.find("username=\"admin\""), 16, "username=\"eve\"");
  EXPECT_EQ(curl({"-H", other_user}, "/get_version").status, 401);

  // Two requests on one connection each log in.
  std::string log;
  EXPECT_EQ(run_and_capture({"curl", "-s", "-S", "-v", "--digest", "-u", "admin:pw", "-o", "/dev/null", "-o",
                             "/dev/null", "-w", "%{http_code} ", url("/get_version"), url("/get_sys")},
                            log, 20),
            0);
  EXPECT_NE(log.find("200 200"), std::string::npos) << log;

  // After its life the nonce is stale: a right answer on it gets a new
  // challenge that says so; a new login works.
  clock.advance_ms(digest_nonce_life_ms + 1000);
  curl_result late = curl({"-v", "-H", header}, "/get_version");
  EXPECT_EQ(late.status, 401);
  EXPECT_NE(late.log.find(", stale=true"), std::string::npos) << late.log;
  EXPECT_EQ(curl({"--digest", "-u", "admin:pw"}, "/get_version").status, 200);
  manager.reset();  // its dispatcher reads the clock
  platform::set_clock(nullptr);
}

TEST_F(web_server, traversal_attempts_get_no_file_contents) {
  start();
  for (const char* target : {"/../secret.txt", "/....//secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
                             "/link.htm", "/css/../../secret.txt", "/onvif/....//secret.txt",
                             "//" "../secret.txt"}) {
    for (const auto& login : std::vector<std::vector<std::string>>{{}, {"-u", "admin:pw"}}) {
      std::vector<std::string> options{"--path-as-is"};
      options.insert(options.end(), login.begin(), login.end());
      curl_result r = curl(options, target);
      EXPECT_EQ(r.body.find("outside"), std::string::npos) << target;
      EXPECT_TRUE(r.status == 403 || r.status == 404 || (login.empty() && r.status == 401))
          << target << " " << r.status;
    }
  }
  EXPECT_EQ(curl({}, "/index.htm").status, 200);
}

TEST_F(web_server, settings_copies_keys_and_logs_need_the_login_whatever_the_switches) {
  const char* const private_files[] = {"/box.ini", "/box_persistent.ini", "/private.key", "/public.crt",
                                       "/certs/ca.pem", "/encoderd.log"};
  for (const char* name : private_files) put_file(std::string("/tmp/web") + name, "html_password:pw\n");
  start();
  for (int no_auth : {0, 1}) {
    for (int ts_password : {0, 1}) {
      set_switch(&box_config::http_no_auth, uint32_t(no_auth));
      set_switch(&box_config::httpts_password_enable, uint32_t(ts_password));
      std::string setting = " no_auth=" + std::to_string(no_auth) + " ts=" + std::to_string(ts_password);
      for (const char* name : private_files) {
        curl_result anonymous = curl({}, name);
        EXPECT_EQ(anonymous.status, 401) << name << setting;
        EXPECT_EQ(anonymous.body.find("html_password"), std::string::npos) << name << setting;
        curl_result r = curl({"--digest", "-u", "admin:pw"}, name);
        EXPECT_EQ(r.status, 200) << name << setting;
        EXPECT_EQ(r.body, "html_password:pw\n") << name << setting;
      }
      // Every way of proving the login, and wrong ones.
      const std::pair<std::vector<std::string>, int> attempts[] = {
          {{"-u", "admin:wrong"}, 401},
          {{"--digest", "-u", "admin:wrong"}, 401},
          {{"--basic", "-u", "admin:pw"}, 200},
      };
      for (const auto& [options, status] : attempts)
        EXPECT_EQ(curl(options, "/box.ini").status, status) << options[1] << setting;
      EXPECT_EQ(curl({}, "/box.ini?user=admin&pass=wrong").status, 401) << setting;
      EXPECT_EQ(curl({}, "/box.ini?user=admin&pass=pw").status, 200) << setting;
      // The switch still opens the API and the pages.
      EXPECT_EQ(curl({}, "/get_version").status, no_auth ? 200 : 401) << setting;
      EXPECT_EQ(curl({}, "/index.htm").status, 200) << setting;
    }
  }
}

TEST_F(web_server, protected_hls_segments_need_the_playlists_login) {
  group_cfg().streams[0].http_ts_uri = "/0.ts";
  group_cfg().streams[0].http_hls_uri = "/0.m3u8";
  group_cfg().streams[0].http_hls_enable = 1;
  box_cfg().hls_buffer_number = 5;
  box_cfg().hls_splitter_time = 2;
  start();
  for (uint64_t n = 0; n < 3; ++n) {
    varn::shared_buffer segment;
    std::string bytes(1880, char(0x47));
    segment.payload->assign(bytes.data(), bytes.size());
    segment.duration = 180000;
    segment.pts = n;
    manager->media().push_hls_segment(0, segment);
  }
  set_switch(&box_config::httpts_password_enable, 1);
  EXPECT_EQ(curl({}, "/0.m3u8").status, 401);
  curl_result playlist = curl({"--digest", "-u", "admin:pw"}, "/0.m3u8");
  ASSERT_EQ(playlist.status, 200);
  ASSERT_NE(playlist.body.find("0_2.ts"), std::string::npos) << playlist.body;
  for (const char* segment : {"/0_2.ts", "/live/0_2.ts", "/a/b/0_1.ts", "//0_0.ts"}) {
    curl_result anonymous = curl({"--path-as-is"}, segment);
    EXPECT_EQ(anonymous.status, 401) << segment;
    EXPECT_EQ(anonymous.body, "") << segment;
    curl_result r = curl({"--path-as-is", "--digest", "-u", "admin:pw"}, segment);
    EXPECT_EQ(r.status, 200) << segment;
    EXPECT_EQ(r.body.size(), 1880u) << segment;
  }
  set_switch(&box_config::httpts_password_enable, 0);  // an open stream's segments stay open
  EXPECT_EQ(curl({}, "/live/0_2.ts").status, 200);
}

TEST_F(web_server, a_switched_off_output_is_not_found) {
  for (int s : {0, 1}) {
    group_cfg().streams[s].http_ts_uri = "/" + std::to_string(s) + ".ts";
    group_cfg().streams[s].http_flv_uri = "/" + std::to_string(s) + ".flv";
    group_cfg().streams[s].http_ts_enable = s == 0;
    group_cfg().streams[s].http_flv_enable = s == 0;
  }
  start();
  for (const char* path : {"/1.ts", "/1.flv"}) {
    curl_result r = curl({"--max-time", "5"}, path);
    EXPECT_EQ(r.status, 404) << path << r.log;
    EXPECT_EQ(curl({"--max-time", "5", "-I"}, path).status, 404) << path;
  }
  // A switched-on output answers its head and waits for media.
  int fd = loopback_connect(port);
  ASSERT_GE(fd, 0);
  loopback_write(fd, "GET /0.ts HTTP/1.1\r\nHost: b\r\n\r\n");
  EXPECT_EQ(loopback_read(fd, 15), "HTTP/1.1 200 OK");
  ::close(fd);
}

// FLV carries H.264 only: the FLV route of an H.265 or MJPEG stream answers
// like a switched-off one instead of a head followed by nothing, while the
// routes whose containers carry the codec stay open.
TEST_F(web_server, a_route_whose_container_cannot_carry_the_codec_is_not_found) {
  struct row {
    int codec;
    const char* path;
    bool found;
  } rows[] = {
      {265, "/0.flv", false}, {1002, "/0.flv", false}, {96, "/0.flv", true},
      {265, "/0.ts", true},   {265, "/0.mp4", true},
  };
  group_cfg().streams[0].http_ts_uri = "/0.ts";
  group_cfg().streams[0].http_flv_uri = "/0.flv";
  group_cfg().streams[0].http_fmp4_uri = "/0.mp4";
  group_cfg().streams[0].http_ts_enable = 1;
  group_cfg().streams[0].http_flv_enable = 1;
  group_cfg().streams[0].http_fmp4_enable = 1;
  start();
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " of codec " + std::to_string(r.codec));
    {
      config_lock guard(config_mutex());  // as the setters change it while the server runs
      group_cfg().streams[0].venc_codec = uint32_t(r.codec);
    }
    if (!r.found) {
      curl_result got = curl({"--max-time", "5"}, r.path);
      EXPECT_EQ(got.status, 404) << got.log;
      EXPECT_EQ(curl({"--max-time", "5", "-I"}, r.path).status, 404);
      continue;
    }
    int fd = loopback_connect(port);
    ASSERT_GE(fd, 0);
    loopback_write(fd, std::string("GET ") + r.path + " HTTP/1.1\r\nHost: b\r\n\r\n");
    EXPECT_EQ(loopback_read(fd, 15), "HTTP/1.1 200 OK");
    ::close(fd);
  }
}

TEST_F(web_server, head_gets_the_head_without_a_body) {
  group_cfg().streams[0].http_ts_uri = "/0.ts";
  group_cfg().streams[0].http_ts_enable = 1;
  start();
  std::string get = "GET /get_version?user=admin&pass=pw HTTP/1.1\r\nHost: b\r\n\r\n";
  std::string get_reply = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 67\r\nContent-Type: text/xml\r\n"
                          "Access-Control-Allow-Origin: *\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                          "<version>\r\n1.46</version>\r\n";
  std::string head_reply = get_reply.substr(0, get_reply.find("\r\n\r\n") + 4);
  std::string index_head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 18\r\n"
                           "Content-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  // Each HEAD is followed by a GET on the same connection: whatever a HEAD
  // reply carried beyond its head would show up before the GET's reply.
  int fd = loopback_connect(port);
  ASSERT_GE(fd, 0);
  loopback_write(fd, "HEAD /get_version?user=admin&pass=pw HTTP/1.1\r\nHost: b\r\n\r\n" + get +
                         "HEAD /index.htm HTTP/1.1\r\nHost: b\r\n\r\n" + get);
  std::string expected = head_reply + get_reply + index_head + get_reply;
  EXPECT_EQ(loopback_read(fd, expected.size() + 1, 3000), expected);
  ::close(fd);

  // A HEAD of a stream gets the stream's head and does not join it.
  fd = loopback_connect(port);
  ASSERT_GE(fd, 0);
  loopback_write(fd, "HEAD /0.ts HTTP/1.1\r\nHost: b\r\n\r\n");
  std::string reply = loopback_read(fd, 4096, 1000);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  std::vector<uint8_t> packet(188, 0xff);
  packet[0] = 0x47;
  for (int i = 0; i < 50; ++i) manager->media().push_ts(0, packet.data(), packet.size());
  EXPECT_EQ(loopback_read(fd, 1, 500), "");
  ::close(fd);

  curl_result r = curl({"-I", "-u", "admin:pw"}, "/get_version");
  EXPECT_EQ(r.status, 200) << r.log;
  EXPECT_EQ(r.body.find("<version>"), std::string::npos);
}

TEST_F(web_server, bare_lf_line_ends_are_accepted) {
  start();
  int fd = loopback_connect(port);
  ASSERT_GE(fd, 0);
  loopback_write(fd, "GET /get_version?user=admin&pass=pw HTTP/1.1\nHost: b\nUser-Agent: raw\n\n"
                     "GET /get_version?user=admin&pass=pw HTTP/1.1\r\nHost: b\r\n\r\n");
  std::string one = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 67\r\nContent-Type: text/xml\r\n"
                    "Access-Control-Allow-Origin: *\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n"
                    "1.46</version>\r\n";
  EXPECT_EQ(loopback_read(fd, 2 * one.size()), one + one);
  // A POST body with LF in it is left as it is, and a head split over writes
  // is taken once its blank line is in.
  loopback_write(fd, "GET /get_version?user=admin&pass=pw HTTP/1.1\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  loopback_write(fd, "Host: b\n\n");
  EXPECT_EQ(loopback_read(fd, one.size()), one);
  ::close(fd);
}

TEST_F(web_server, a_refused_connection_is_closed_once_the_refusal_is_out) {
  start();
  struct row {
    const char* what;
    std::string request;
    const char* status;
  } rows[] = {
      {"no header line", "GET /get_version HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"upload without login",
       "POST /upload?id=1 HTTP/1.1\r\nHost: b\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
       "Content-Length: 100000\r\n\r\n--zz\r\n",
       "HTTP/1.1 401 "},
      {"body too large", "POST /set_sys HTTP/1.1\r\nHost: b\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const row& r : rows) {
    int fd = loopback_connect(port);
    ASSERT_GE(fd, 0);
    loopback_write(fd, r.request);
    std::string status = r.status;
    EXPECT_EQ(loopback_read(fd, status.size(), 3000), status) << r.what;
    EXPECT_TRUE(loopback_peer_closed(fd, 5000)) << r.what;  // not a minute and more later
    ::close(fd);
  }
  // A client that goes on sending gets the refusal whole, then the close.
  int fd = loopback_connect(port);
  ASSERT_GE(fd, 0);
  loopback_write(fd, "GET /get_version HTTP/1.1\r\nX-Fill: ");
  std::string fill(16384, 'x');
  for (int i = 0; i < 4; ++i) loopback_write(fd, fill);
  EXPECT_EQ(loopback_read(fd, 12, 3000), "HTTP/1.1 431");
  EXPECT_TRUE(loopback_peer_closed(fd, 5000));
  ::close(fd);
}

TEST_F(web_server, output_urls_come_back_without_their_secrets) {
  stream_config& st = group_cfg().streams[2];
  st.srt_publish_uri = "srt://10.0.0.5:9000?mode=caller&passphrase=Pp-9f31x&latency=200";
  st.srt_listener_uri = "srt://0.0.0.0:9001?passphrase=Pp-9f31x";
  st.rtmp_publish_uri = "rtmp://a.rtmp.example.com/live2/Key-7d1e-aa01";
  st.hls_publish_uri = "http://pub:Pw-55c2@10.0.0.7/hls/index.m3u8";
  start();
  curl_result r = curl({"--digest", "-u", "admin:pw"}, "/get_output?output=2");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(xml_well_formed(r.body)) << r.body;
  for (const char* secret : {"Pp-9f31x", "Key-7d1e", "Pw-55c2"}) EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  auto shown = [&](const std::string& element) {
    size_t from = r.body.find("<" + element + ">");
    size_t to = r.body.find("</" + element + ">");
    if (from == std::string::npos || to == std::string::npos) return std::string("(missing)");
    std::string text = r.body.substr(from + element.size() + 2, to - from - element.size() - 2);
    for (size_t at; (at = text.find("&amp;")) != std::string::npos;) text.replace(at, 5, "&");
    return text;
  };
  EXPECT_EQ(shown("srt_publish_uri"), "srt://10.0.0.5:9000?mode=caller&passphrase=***&latency=200");
  EXPECT_EQ(shown("rtmp_publish_uri"), "rtmp://a.rtmp.example.com/live2/***");
  EXPECT_EQ(shown("hls_publish_uri"), "http://pub:***@10.0.0.7/hls/index.m3u8");
  // What the page reads and posts back unchanged keeps every stored secret.
  for (auto [element, stored] : {std::pair{"srt_publish_uri", st.srt_publish_uri},
                                 {"srt_listener_uri", st.srt_listener_uri},
                                 {"rtmp_publish_uri", st.rtmp_publish_uri},
                                 {"hls_publish_uri", st.hls_publish_uri}})
    EXPECT_EQ(restore_url_secrets(shown(element), stored), stored) << element;
}

TEST_F(web_server, an_oversized_head_is_refused) {
  start();
  int fd = loopback_connect(port);
  ASSERT_GE(fd, 0);
  loopback_write(fd, "GET /get_version HTTP/1.1\r\nX-Fill: ");
  std::string fill(16384, 'x');
  for (int i = 0; i < 8; ++i) loopback_write(fd, fill);  // no end of head in sight
  std::string reply = loopback_read(fd, 12);
  EXPECT_EQ(reply, "HTTP/1.1 431");
  ::close(fd);
  EXPECT_EQ(curl({"-u", "admin:pw"}, "/get_version").status, 200);  // other clients are served
}

TEST_F(web_server, pipelined_requests_on_one_connection) {
  start();
  int fd = loopback_connect(port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /get_version?user=admin&pass=pw HTTP/1.1\r\nHost: b\r\n\r\n";
  loopback_write(fd, req + req);
  std::string one = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 67\r\nContent-Type: text/xml\r\n"
                    "Access-Control-Allow-Origin: *\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n"
                    "1.46</version>\r\n";
  EXPECT_EQ(loopback_read(fd, 2 * one.size()), one + one);
  ::close(fd);
}

// Each request gets its one answer, however the client frames it.
TEST_F(web_server, every_request_gets_exactly_one_answer) {
  start();
  const std::string version =
      "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 67\r\nContent-Type: text/xml\r\n"
      "Access-Control-Allow-Origin: *\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n"
      "1.46</version>\r\n";
  const std::string get_version = "GET /get_version?user=admin&pass=pw HTTP/1.1\r\nHost: b\r\n\r\n";

  // An upload and a GET right behind it in one write: the upload's progress
  // reply, then the GET's, with no further byte from the client.
  {
    std::string body = "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"note.txt\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\nhello\r\n--zz--\r\n";
    std::string upload = "POST /upload?id=9&user=admin&pass=pw HTTP/1.1\r\nHost: b\r\n"
                         "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = loopback_connect(port);
    ASSERT_GE(fd, 0);
    loopback_write(fd, upload + get_version);
    std::string progress = "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\nContent-Type: text/html\r\n"
                           "Access-Control-Allow-Origin: *\r\n\r\n";
    std::string got = loopback_read(fd, progress.size() + 16384 + version.size(), 3000);
    EXPECT_EQ(got.substr(0, progress.size()), progress);
    ASSERT_GE(got.size(), progress.size() + 16384);
    EXPECT_EQ(got.substr(progress.size() + 16384), version) << "the GET behind the upload is answered";
    ::close(fd);
  }

  // HTTP/1.0 needs no header line at all.
  {
    int fd = loopback_connect(port);
    ASSERT_GE(fd, 0);
    loopback_write(fd, "GET /index.htm HTTP/1.0\r\n\r\n");
    std::string got = loopback_read(fd, 4096, 2000);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    ::close(fd);
  }

  // A chunked body: one refusal, then the connection closes; the chunks are
  // never read as requests of their own.
  for (const char* path : {"/set_sys", "/get_version"}) {
    SCOPED_TRACE(path);
    int fd = loopback_connect(port);
    ASSERT_GE(fd, 0);
    loopback_write(fd, std::string("POST ") + path +
                           " HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "7\r\nuser=ad\r\n0\r\n\r\n");
    std::string got = loopback_read(fd, 65536, 5000);  // up to the close
    EXPECT_EQ(got.rfind("HTTP/1.1 411 ", 0), 0u) << got;
    size_t replies = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++replies;
    EXPECT_EQ(replies, 1u) << got;
    EXPECT_TRUE(loopback_peer_closed(fd, 1000));
    ::close(fd);
  }
}

TEST_F(web_server, https_with_curl_and_openssl) {
  std::string out;
  platform::make_parent_dirs(platform::box_path("/box/private.key"));
  ASSERT_EQ(run_and_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=box", "-keyout", platform::box_path("/box/private.key"), "-out",
                             platform::box_path("/box/public.crt")},
                            out),
            0)
      << out;
  start(true);
  for (const char* path : getters) {
    EXPECT_EQ(curl({"-k"}, path, true).status, 401) << path;
    curl_result r = curl({"-k", "--digest", "-u", "admin:pw"}, path, true);
    EXPECT_EQ(r.status, 200) << path << r.log;
    EXPECT_TRUE(xml_well_formed(r.body)) << path;
  }
  std::string handshake;
  EXPECT_EQ(run_and_capture({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tls_port), "-brief"},
                            handshake, 20),
            0)
      << handshake;
  EXPECT_NE(handshake.find("CONNECTION ESTABLISHED"), std::string::npos) << handshake;
  // The plain port keeps answering plain HTTP.
  EXPECT_EQ(curl({"-u", "admin:pw"}, "/get_version").status, 200);
}

}  // namespace

namespace {

TEST_F(web_server, start_web_serves_the_configured_ports_and_close_all_kicks_clients) {
  int p = free_tcp_port();
  box_cfg().p_http_port = uint32_t(p);
  box_cfg().http_port = uint32_t(p);  // the same port twice: one listener
  box_cfg().https_enable = 0;
  ASSERT_EQ(start_web(), 0);
  ASSERT_NE(the_web_manager(), nullptr);
  EXPECT_EQ(start_web(), 0);  // a second call changes nothing
  port = p;
  EXPECT_EQ(curl({"-u", "admin:pw"}, "/get_version").status, 200);
  int fd = loopback_connect(p);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(loopback_write(fd, "GET /index.htm HTTP/1.1\r\nHost: b\r\n\r\n"));
  EXPECT_EQ(loopback_read(fd, 15), "HTTP/1.1 200 OK");
  web_close_all();
  EXPECT_TRUE(loopback_peer_closed(fd));
  ::close(fd);
  EXPECT_EQ(curl({"-u", "admin:pw"}, "/get_version").status, 200);  // the listener stays
  stop_web();
  EXPECT_EQ(the_web_manager(), nullptr);
}

}  // namespace
