// A whole encoderd with HTTPS and the ONVIF login switched on, and one whose
// nat_addr names a host and a port: the onvif and node-onvif clients, curl
// following what the box announces, and a Digest session under a flood.
#include "core/file_util.h"
#include "core/text_util.h"
#include "servers/web/http_auth.h"
#include "tests/onvif/onvif_peer.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// One encoderd under its own root; ini_extra is added to box.ini.
struct box_process {
  // Stays empty until start() runs, which is how the destructor knows whether there is a directory
  // to remove.
  std::string root;
  // The ports the tests connect to, chosen anew by start().
  int http = 0, tls = 0, rtsp = 0;
  child_process proc;
  bool ready = false;
  // What went wrong when ready is false: the output of openssl or that of encoderd.
  std::string why;

  // Prepares root, ports, certificate and box.ini in that order, then launches encoderd and waits
  // for it. It does not assert; callers check ready and print why.
  void start(const std::string& tag, const std::string& ini_extra, bool with_tls) {
    root = make_temp_dir(tag);
    http = free_tcp_port();
    tls = free_tcp_port();
    rtsp = free_tcp_port();
    std::filesystem::create_directories(root + "/box");
    // The self-signed certificate must be in place before the launch. If openssl fails, start()
    // returns with ready still false and nothing running.
    if (with_tls &&
        run_and_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=box",
                         "-keyout", root + "/box/private.key", "-out", root + "/box/public.crt"},
                        why, 60) != 0)
      return;
    // The tests use p_http_port for the web pages. http_port, rtsp_port and https_port get other
    // free ports, so that boxes running side by side do not meet on a fixed one; the RTSP and TLS
    // ports under test come from the command line below. ini_extra goes last, so it must bring its
    // own line ends.
    write_whole_file(root + "/box/box.ini",
                     "p_http_port:" + std::to_string(http) + "\r\nhttp_port:" + std::to_string(free_tcp_port()) +
                         "\r\nrtsp_port:" + std::to_string(free_tcp_port()) + "\r\nhttps_enable:" +
                         (with_tls ? "1" : "0") + "\r\nhttps_port:" + std::to_string(free_tcp_port()) +
                         "\r\nhtml_username:admin\r\nhtml_password:pw\r\nhostname:studio1\r\n"
                         "g0_s0_venc_codec:96\r\ng0_s0_venc_width_height_same_as_input:0\r\n"
                         "g0_s0_venc_prefer_width:640\r\ng0_s0_venc_prefer_height:360\r\n" +
                         ini_extra);
    // The box counts as ready once its output names the RTSP port given with -t. If the launch
    // fails, && skips the wait.
    ready = proc.start({ENCODERD_BINARY, "-t", std::to_string(rtsp), "-s", std::to_string(tls), "-w", "0"},
                       {"ENCODERD_ROOT=" + root}, root + ".out") &&
            proc.wait_for_output("rtsp:" + std::to_string(rtsp), 30000);
    if (!ready) why = proc.output();
  }
  // The process is stopped before its root goes, since it still writes its log and box.ini there.
  ~box_process() {
    proc.stop();
    if (!root.empty()) remove_box_root(root);
  }
  // Read afresh on every call, so a test sees the commands logged up to that moment.
  std::string journal() const { return read_whole_file(root + "/commands.log"); }
  // Also read afresh: the tests find a changed host name here once a client's request has been
  // carried out.
  std::string box_ini() const { return read_whole_file(root + "/box/box.ini"); }
};

// log is what curl printed, ending in the status digits; body comes from the output file. A status
// of 0 means no HTTP answer was read.
struct curl_result {
  int status = 0;
  std::string body;
  std::string log;
};

// curl with the options, the body written to a file; -k: the box's own certificate.
curl_result run_curl(const std::string& root, std::vector<std::string> options, const std::string& target) {
  // The same file serves every request under this root, so the old one is removed first: a request
  // that writes no body must not show the previous one.
  std::string out = root + "/curl-out";
  ::unlink(out.c_str());
  // -s hides the progress meter while -S keeps error messages, and -w prints the status code after
  // the transfer, at the end of the log.
  std::vector<std::string> argv{"curl", "-s", "-S", "-k", "--max-time", "15", "-o", out, "-w", "%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(target);
  curl_result r;
  // The process limit of 30 seconds is longer than curl's own 15, so curl can end by itself and
  // report why.
  run_and_capture(argv, r.log, 30);
  // The status is the run of digits that ends the log: from "left intact\n200" atoi reads "200". A
  // log of nothing but digits is read from its start.
  size_t digits = r.log.find_last_not_of("0123456789");
  r.status = std::atoi(r.log.c_str() + (digits == std::string::npos ? 0 : digits + 1));
  r.body = read_whole_file(out);
  return r;
}

// Sends the body from a file with --data-binary, which keeps line breaks that plain -d would
// strip. The caller's options, such as a login, come first.
curl_result post_soap(const std::string& root, const std::string& target, const std::string& body,
                      std::vector<std::string> options = {}) {
  std::string in = root + "/curl-in";
  write_whole_file(in, body);
  options.insert(options.end(),
                 {"-H", "Content-Type: application/soap+xml; charset=utf-8", "--data-binary", "@" + in});
  return run_curl(root, options, target);
}

// The values of a JSON string array in a client's step line.
std::vector<std::string> string_values(const std::string& line) {
  std::vector<std::string> out;
  // The key is 9 characters long, hence open + 9 below. A line whose value is not an array gives
  // an empty list.
  size_t open = line.find("\"value\":[");
  if (open == std::string::npos) return out;
  size_t end = line.find(']', open);
  // at stands on an opening quote, close on its partner; moving at to close makes the next search
  // begin behind the finished value. ["a","b"] gives a, then b, and a quote beyond the bracket
  // ends the loop.
  for (size_t at = line.find('"', open + 9); at != std::string::npos && at < end; at = line.find('"', at + 1)) {
    size_t close = line.find('"', at + 1);
    out.push_back(line.substr(at + 1, close - at - 1));
    at = close;
  }
  return out;
}

// Gives "" when the value is not a string, for instance null or an array, because the key includes
// the opening quote.
std::string string_value(const std::string& line) {
  size_t at = line.find("\"value\":\"");
  if (at == std::string::npos) return std::string();
  return line.substr(at + 9, line.find('"', at + 9) - at - 9);
}

// One box serves all tests of this suite, so host name and clock changes made by one test are
// still there for the next. Tests should look for values of their own rather than for the starting
// state.
class onvif_tls_login : public ::testing::Test {
 protected:
  // Failures are stored here, not asserted: SetUp checks the box, and the tests that need the npm
  // clients check client_ready_ themselves. The snapshot test therefore runs without npm.
  static void SetUpTestSuite() {
    client_ready_ = install_onvif_client(client_why_);
    box_ = new box_process;
    box_->start("onvif-tls", "onvif_password_enable:1\r\n", true);
    // The first request after start-up, before any picture can exist.
    if (box_->ready)
      first_snapshot_ = run_curl(box_->root, {}, "http://127.0.0.1:" + std::to_string(box_->http) + "/vi_preview.jpg");
  }
  // Deleting the box runs its destructor, which stops encoderd and removes its root.
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }
  // A fatal failure here makes googletest skip the test body, so no test talks to a box that did
  // not start.
  void SetUp() override { ASSERT_TRUE(box_->ready) << box_->why; }
  // The box's output is long, so it is added to the report when the test has failed.
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "encoderd said:\n" << box_->proc.output_for_a_failure();
    }
  }
  // Used both to send requests and as the prefix that announced addresses must have.
  static std::string https(const std::string& path) { return "https://127.0.0.1:" + std::to_string(box_->tls) + path; }
  static std::string http(const std::string& path) { return "http://127.0.0.1:" + std::to_string(box_->http) + path; }

  // Static because googletest makes a new fixture object for every test, while the box has to
  // outlive them.
  static box_process* box_;
  static bool client_ready_;
  static std::string client_why_;
  static curl_result first_snapshot_;
};

box_process* onvif_tls_login::box_ = nullptr;
bool onvif_tls_login::client_ready_ = false;
std::string onvif_tls_login::client_why_;
curl_result onvif_tls_login::first_snapshot_;

TEST_F(onvif_tls_login, the_snapshot_is_unavailable_until_a_picture_exists_never_empty) {
  // Which of the two comes depends on how soon the first picture is encoded, so both pass; a 200
  // with an empty body does not.
  EXPECT_TRUE(first_snapshot_.status == 503 || (first_snapshot_.status == 200 && !first_snapshot_.body.empty()))
      << first_snapshot_.status << " with " << first_snapshot_.body.size() << " bytes";
  // -I sends HEAD, whose answer carries no body, so the status is all there is to check.
  curl_result head = run_curl(box_->root, {"-I"}, http("/vi_preview.jpg"));
  EXPECT_TRUE(head.status == 503 || head.status == 200) << head.status;
}

// Over HTTPS every address the box announces is https on the TLS port (the
// stream stays rtsp), and curl following them gets SOAP answers.
TEST_F(onvif_tls_login, over_https_the_announced_addresses_are_https_and_answer) {
  ASSERT_TRUE(client_ready_) << client_why_;
  // The "https:" in the port text makes the client speak TLS.
  std::string out = run_onvif_client("127.0.0.1", "https:" + std::to_string(box_->tls), "admin", "pw", {"info"});
  EXPECT_NE(client_step_line(out, "device_information").find("\"manufacturer\":\"tq\""), std::string::npos) << out;
  // Addresses are gathered from two places, the capabilities and the client's own service list,
  // and both have to hold.
  std::vector<std::string> told = string_values(client_step_line(out, "capability_xaddrs"));
  std::vector<std::string> services = string_values(client_step_line(out, "xaddrs"));
  told.insert(told.end(), services.begin(), services.end());
  // Guards the loop below: with an empty list it would pass without having checked anything.
  ASSERT_GE(told.size(), 4u) << out;
  for (const std::string& xaddr : told) {
    // rfind with position 0 can match at the very start alone, so this means "begins with". The
    // assertion is fatal, so curl is not sent to an address outside the box.
    ASSERT_EQ(xaddr.rfind(https("/onvif/"), 0), 0u) << xaddr << "\n" << out;
    // The same request goes to every address, with Digest because this box has the ONVIF login on.
    curl_result r = post_soap(box_->root, xaddr, soap_envelope("<tds:GetDeviceInformation/>"),
                              {"--digest", "-u", "admin:pw"});
    // The device service answers it; the others say in SOAP that it is not theirs.
    bool device = xaddr.find("/onvif/services") != std::string::npos;
    // A service that does not know the operation still answers, with a SOAP fault under status
    // 500.
    EXPECT_EQ(r.status, device ? 200 : 500) << xaddr << r.log;
    EXPECT_NE(r.body.find(device ? "<tds:Manufacturer>tq" : "ter:ActionNotSupported"), std::string::npos)
        << xaddr << r.body;
  }
  // The stream address carries the RTSP port and not the TLS one.
  EXPECT_EQ(string_value(client_step_line(out, "stream_uri")), "rtsp://127.0.0.1:" + std::to_string(box_->rtsp) + "/0")
      << out;
  std::string snapshot = string_value(client_step_line(out, "snapshot_uri"));
  EXPECT_EQ(snapshot, https("/vi_preview.jpg")) << out;

  // The announced snapshot over TLS is a JPEG picture that decodes.
  std::string decoded;
  // Up to 30 tries a second apart, the first at once, since the encoder may not have made a
  // picture yet. The loop ends as soon as ffprobe names the codec.
  for (int attempt = 0; attempt < 30 && decoded.find("codec_name=mjpeg") == std::string::npos; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Fetched without a login, even though the ONVIF login is on.
    curl_result r = run_curl(box_->root, {}, snapshot);
    write_whole_file(box_->root + "/tls-snapshot.jpg", r.body);
    // Cleared so that the text tested and printed is that of the latest try.
    decoded.clear();
    // ffprobe reports a JPEG file as codec mjpeg; an error page saved under the .jpg name does not
    // give that line.
    run_and_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "default=nw=1",
                     box_->root + "/tls-snapshot.jpg"},
                    decoded, 10);
  }
  EXPECT_NE(decoded.find("codec_name=mjpeg"), std::string::npos) << decoded;
}

// With the ONVIF login on, a client's UsernameToken is its login: node-onvif
// reads the device, follows its addresses and changes clock and scopes; the
// onvif client does the same over HTTPS. Without a login nothing answers.
TEST_F(onvif_tls_login, username_tokens_log_in_over_http_and_https) {
  ASSERT_TRUE(client_ready_) << client_why_;
  // An empty user and password: the client fails at its first request, so the 401 is in the init
  // line.
  std::string anonymous = run_node_onvif_client(http("/onvif/device_service"), "", "", {"info"});
  EXPECT_NE(client_step_line(anonymous, "init").find("401"), std::string::npos) << anonymous;

  std::string node = run_node_onvif_client(http("/onvif/device_service"), "admin", "pw",
                                           {"info", "set_time", "set_scopes"});
  EXPECT_NE(client_step_line(node, "init").find("\"Manufacturer\":\"tq\""), std::string::npos) << node;
  EXPECT_NE(client_step_line(node, "profiles").find("[\"XProfile0\"]"), std::string::npos) << node;
  for (const std::string& xaddr : string_values(client_step_line(node, "xaddrs")))
    EXPECT_EQ(xaddr.rfind(http("/onvif/"), 0), 0u) << xaddr;
  EXPECT_NE(client_step_line(node, "set_time").find("\"error\":null"), std::string::npos) << node;
  // The clock change is looked for in the command log. This client sets a date in 2032 and the
  // onvif client one in 2031, so neither can pass on the other's entry.
  EXPECT_NE(box_->journal().find("date -u -s 2032.07.08-09:10:11"), std::string::npos) << box_->journal();
  EXPECT_NE(client_step_line(node, "set_scopes").find("\"error\":null"), std::string::npos) << node;
  // Setting the scopes changes the host name in box.ini. The clients use different names, studio8
  // here and studio7 below, so that each write is seen for itself.
  EXPECT_NE(box_->box_ini().find("hostname:studio8"), std::string::npos);

  // The same two changes through TLS and the other client, on the box that was just changed.
  std::string agsh = run_onvif_client("127.0.0.1", "https:" + std::to_string(box_->tls), "admin", "pw",
                                      {"set_time", "set_scopes"});
  EXPECT_NE(client_step_line(agsh, "set_time").find("\"error\":null"), std::string::npos) << agsh;
  EXPECT_NE(box_->journal().find("date -u -s 2031.05.06-07:08:09"), std::string::npos) << box_->journal();
  EXPECT_NE(client_step_line(agsh, "set_scopes").find("\"error\":null"), std::string::npos) << agsh;
  EXPECT_NE(box_->box_ini().find("hostname:studio7"), std::string::npos);
}

// A client that logged in with Digest goes on with its nonce (the next
// count) after 1100 anonymous requests got a challenge each: it is not asked
// to log in again.
TEST_F(onvif_tls_login, a_digest_login_survives_a_flood_of_anonymous_challenges) {
  const std::string uri = "/onvif/device_service";
  // With --digest curl first asks without a login, takes the nonce from the 401 and repeats the
  // request with count 1. -v puts those headers in the log.
  curl_result login = run_curl(box_->root, {"-v", "--digest", "-u", "admin:pw"}, http(uri));
  ASSERT_EQ(login.status, 200) << login.log;
  // The search starts at the server's challenge, so the first nonce=" after it is the server's and
  // not part of curl's cnonce. 7 is the length of nonce=" itself.
  size_t at = login.log.find("WWW-Authenticate: Digest ");
  ASSERT_NE(at, std::string::npos) << login.log;
  at = login.log.find("nonce=\"", at) + 7;
  std::string nonce = login.log.substr(at, login.log.find('"', at) - at);

  // One connection carries all the anonymous requests; HTTP/1.1 keeps it open between them.
  int fd = loopback_connect(box_->http);
  ASSERT_GE(fd, 0);
  const std::string anonymous = "GET /onvif/device_service HTTP/1.1\r\nHost: box\r\n\r\n";
  int challenges = 0;
  std::string got;
  // 22 batches of 50 make 1100. Each batch is answered in full before the next is sent, so unread
  // replies do not pile up.
  for (int sent = 0; sent < 1100; sent += 50) {
    std::string batch;
    for (int i = 0; i < 50; ++i) batch += anonymous;
    // MSG_NOSIGNAL turns a connection closed by the box into a failed assertion in place of a
    // SIGPIPE that ends the test program.
    ASSERT_EQ(::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL), ssize_t(batch.size()));
    while (challenges < sent + 50) {
      char buffer[65536];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // 0 means the box closed the connection and a negative value an error; either would
      // otherwise leave this loop waiting for ever.
      ASSERT_GT(n, 0) << "after " << challenges << " challenges";
      got.append(buffer, size_t(n));
      // Counts status lines and drops the text up to the end of each, 12 characters from the hit.
      // A status line split between two reads stays in got until its rest arrives.
      for (size_t hit = got.find("HTTP/1.1 401"); hit != std::string::npos; hit = got.find("HTTP/1.1 401")) {
        ++challenges;
        got.erase(0, hit + 12);
      }
    }
  }
  ::close(fd);
  EXPECT_EQ(challenges, 1100);

  // The next request of the logged-in client: same nonce, count 2.
  std::string ha1 = md5_hex_text("admin:quib:pw");
  std::string ha2 = md5_hex_text("GET:" + uri);
  // The Digest response for qop=auth hashes HA1, nonce, count, cnonce, qop and HA2 in this order.
  // Count and cnonce must match the header exactly, leading zeros included.
  std::string response = md5_hex_text(ha1 + ":" + nonce + ":00000002:0a4f113b:auth:" + ha2);
  std::string authorization = "Authorization: Digest username=\"admin\", realm=\"quib\", nonce=\"" + nonce +
                              "\", uri=\"" + uri + "\", qop=auth, nc=00000002, cnonce=\"0a4f113b\", response=\"" +
                              response + "\"";
  // The header is written by hand because a new curl process would start a login of its own with a
  // fresh nonce.
  curl_result next = run_curl(box_->root, {"-v", "-H", authorization}, http(uri));
  EXPECT_EQ(next.status, 200) << next.log;
  // stale=true is how a server tells a client that its nonce is no longer known and it has to
  // start again.
  EXPECT_EQ(next.log.find("stale=true"), std::string::npos) << next.log;
}

// With http_no_auth open, an operation that changes the device still needs a
// login, and comes only as a SOAP POST: a GET with the request in its query
// and a form's plain-text POST (what a page of another site can make a
// browser send) change nothing, with or without the login; the three npm
// clients change host name, scopes and clock with their login.
TEST(onvif_open_box, device_changes_need_a_login_and_a_soap_post_while_the_pages_are_open) {
  std::string why;
  ASSERT_TRUE(install_onvif_client(why)) << why;
  // A box of its own, since the settings differ from the shared one; its destructor cleans up even
  // when an assertion leaves the test early.
  box_process box;
  box.start("onvif-open", "http_no_auth:1\r\n", false);
  ASSERT_TRUE(box.ready) << box.why;
  const std::string device = "http://127.0.0.1:" + std::to_string(box.http) + "/onvif/device_service";
  // Neither request may take effect. A reboot would show in the command log and a rename to "evil"
  // in box.ini, and both are searched at the end.
  const std::string reboot = soap_envelope("<tds:SystemReboot/>");
  const std::string rename = soap_envelope("<tds:SetHostname><tds:Name>evil</tds:Name></tds:SetHostname>");
  // The XML has to be percent-encoded to travel in a query string.
  const std::string query = percent_encoded(reboot);
  std::string in = box.root + "/plain-in";
  write_whole_file(in, rename);
  // One refused request per row: curl options, address and expected status. A login does not help
  // in the GET and plain-text rows: 405 for the method and 415 for the content type, with or
  // without it.
  struct row {
    const char* what;
    std::vector<std::string> options;
    std::string target;
    int status;
  } rows[] = {
      {"GET ?xml=", {}, device + "?xml=" + query, 405},
      {"GET ?xml= with the login", {"-u", "admin:pw"}, device + "?xml=" + query, 405},
      {"plain-text POST", {"-H", "Content-Type: text/plain", "--data-binary", "@" + in}, device, 415},
      {"plain-text POST with the login",
       {"-u", "admin:pw", "-H", "Content-Type: text/plain", "--data-binary", "@" + in}, device, 415},
      {"SOAP POST without a login",
       {"-H", "Content-Type: application/soap+xml", "--data-binary", "@" + in}, device, 400},
      {"SOAP POST from another site's page",
       {"-u", "admin:pw", "-H", "Origin: http://10.77.0.2", "-H", "Content-Type: application/soap+xml",
        "--data-binary", "@" + in},
       device, 403},
  };
  // The order of rows does not matter, because none of them may change the box.
  for (const row& r : rows) {
    curl_result got = run_curl(box.root, r.options, r.target);
    EXPECT_EQ(got.status, r.status) << r.what << "\n" << got.log << got.body;
  }
  // Reading stays open, in any form.
  curl_result info = run_curl(box.root, {}, device + "?xml=" + percent_encoded(soap_envelope("<tds:GetHostname/>")));
  EXPECT_EQ(info.status, 200);
  // The answer is still the name from the starting box.ini, so the renames above had no effect.
  EXPECT_NE(info.body.find("<tt:Name>studio1</tt:Name>"), std::string::npos) << info.body;

  std::string agsh = run_onvif_client("127.0.0.1", box.http, "admin", "pw", {"set_time", "set_scopes"});
  EXPECT_NE(client_step_line(agsh, "set_time").find("\"error\":null"), std::string::npos) << agsh;
  EXPECT_NE(box.journal().find("date -u -s 2031.05.06-07:08:09"), std::string::npos) << box.journal();
  EXPECT_NE(client_step_line(agsh, "set_scopes").find("\"error\":null"), std::string::npos) << agsh;
  // From here the host name tells which client wrote last: studio7, then studio9, then studio10.
  EXPECT_NE(box.box_ini().find("hostname:studio7"), std::string::npos);
  std::string node = run_node_onvif_client(device, "admin", "pw", {"set_time", "set_hostname"});
  EXPECT_NE(client_step_line(node, "set_time").find("\"error\":null"), std::string::npos) << node;
  EXPECT_NE(box.journal().find("date -u -s 2032.07.08-09:10:11"), std::string::npos) << box.journal();
  EXPECT_NE(client_step_line(node, "set_hostname").find("\"error\":null"), std::string::npos) << node;
  EXPECT_NE(box.box_ini().find("hostname:studio9"), std::string::npos);
  // Without a login the client reaches the service but is refused with NotAuthorized, and the name
  // stays studio9.
  std::string nvt_anonymous = run_onvif_nvt_client("127.0.0.1", box.http, "", "", {"set_hostname"});
  EXPECT_NE(client_step_line(nvt_anonymous, "set_hostname").find("NotAuthorized"), std::string::npos)
      << nvt_anonymous;
  EXPECT_NE(box.box_ini().find("hostname:studio9"), std::string::npos);
  std::string nvt = run_onvif_nvt_client("127.0.0.1", box.http, "admin", "pw", {"set_hostname"});
  EXPECT_NE(client_step_line(nvt, "set_hostname").find("\"error\":null"), std::string::npos) << nvt;
  EXPECT_NE(box.box_ini().find("hostname:studio10"), std::string::npos);

  // Checked after all requests, so that a late effect of the refused ones would be seen as well.
  EXPECT_EQ(box.journal().find("reboot"), std::string::npos) << box.journal();
  EXPECT_EQ(box.box_ini().find("evil"), std::string::npos);
  // These tests have no fixture to print the box's output, so they add its first 4000 characters
  // themselves.
  if (HasFailure()) ADD_FAILURE() << box.proc.output().substr(0, 4000);
}

// nat_addr with a host name and the public web port: every address the
// clients are told parses, with that host and port; the stream keeps the
// RTSP port.
TEST(onvif_nat_box, a_host_name_and_port_in_nat_addr_give_addresses_clients_parse) {
  std::string why;
  ASSERT_TRUE(install_onvif_client(why)) << why;
  box_process box;
  box.start("onvif-nat", "nat_addr:cam.example.org:8080\r\n", false);
  ASSERT_TRUE(box.ready) << box.why;
  // The client connects through loopback, so the public name in its output can come from nat_addr
  // and not from the address it used.
  std::string out = run_onvif_client("127.0.0.1", std::to_string(box.http), "", "", {"info"});
  std::vector<std::string> told = string_values(client_step_line(out, "capability_xaddrs"));
  std::vector<std::string> services = string_values(client_step_line(out, "xaddrs"));
  told.insert(told.end(), services.begin(), services.end());
  ASSERT_GE(told.size(), 4u) << out;
  // The addresses are compared as text and not requested, since the name does not lead to this
  // box.
  for (const std::string& xaddr : told)
    EXPECT_EQ(xaddr.rfind("http://cam.example.org:8080/onvif/", 0), 0u) << xaddr << "\n" << out;
  // Of nat_addr the host is taken but 8080 is not: that port belongs to the web pages, and the
  // stream keeps box.rtsp.
  EXPECT_EQ(string_value(client_step_line(out, "stream_uri")),
            "rtsp://cam.example.org:" + std::to_string(box.rtsp) + "/0")
      << out;
  EXPECT_EQ(string_value(client_step_line(out, "snapshot_uri")), "http://cam.example.org:8080/vi_preview.jpg") << out;
  if (HasFailure()) ADD_FAILURE() << box.proc.output().substr(0, 4000);
}

}  // namespace
