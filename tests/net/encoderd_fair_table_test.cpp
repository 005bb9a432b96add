// encoderd with a 64-place table, fair among addresses: a Digest login seen
// on the LAN and played back on many connections takes no place, the logins
// of one address leave room for another's, one address whose connections are
// never idle gives way to a player from another, an address's logins leave
// its one viewer its place, and what floods of wrong logins and refusals
// cause is told in a few summary lines naming who caused most, the orderly
// stop telling what they still hold. Each table test first proves from the
// box's own table report that its crowd holds what its row says.
#include "tests/rtsp/raw_rtsp_client.h"
#include "tests/net/encoderd_run.h"
#include "tests/net/small_table.h"
#include "tests/net/net_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const login = "owner:s3cret-Pw";
const std::string basic_header = "Authorization: Basic b3duZXI6czNjcmV0LVB3\r\n";  // owner:s3cret-Pw
const std::string frame("$\0\0\1x", 5);  // an interleaved frame of one byte
// The stream login on: RTSP and the MPEG-TS path need the login then, while
// the FLV path (of H.264) stays open to all.
const char stream_login_ini[] = "httpts_password_enable:1\ng0_s0_venc_codec:96\ng0_s0_http_flv_enable:1\n";

// An RTSP DESCRIBE from the operator's address on one connection, logging
// in as players do when challenged: the status line of the last reply, and
// the whole request that proved the login in request_sent.
std::string rtsp_operator_describe(const encoderd_run& box, std::string* request_sent = nullptr) {
  raw_rtsp_client client;
  client.fd = loopback_connect_from(operator_address, box.rtsp_port);
  if (client.fd < 0) return "";
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";
  std::string head = "DESCRIBE " + target + " RTSP/1.0\r\nAccept: application/sdp\r\n";
  std::string reply = client.ask(head + "CSeq: 1\r\n\r\n", 2000);
  if (reply.rfind("RTSP/1.0 401 ", 0) == 0) {
    std::string request = head + "CSeq: 2\r\n" + rtsp_digest_line(reply, "DESCRIBE", target) + "\r\n";
    reply = client.ask(request, 2000);
    if (request_sent) *request_sent = request;
  }
  ::close(client.fd);
  return reply.substr(0, reply.find("\r\n"));
}

// An Authorization line of Basic with the password wrong<i>.
std::string wrong_basic_line(int i) {
  const std::string user_pass = "owner:wrong" + std::to_string(i);
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t k = 0; k < user_pass.size(); k += 3) {
    unsigned n = unsigned((unsigned char)user_pass[k]) << 16;
    if (k + 1 < user_pass.size()) n |= unsigned((unsigned char)user_pass[k + 1]) << 8;
    if (k + 2 < user_pass.size()) n |= unsigned((unsigned char)user_pass[k + 2]);
    b64 += table[(n >> 18) & 63];
    b64 += table[(n >> 12) & 63];
    b64 += k + 1 < user_pass.size() ? table[(n >> 6) & 63] : '=';
    b64 += k + 2 < user_pass.size() ? table[n & 63] : '=';
  }
  return "Authorization: Basic " + b64 + "\r\n";
}

// A GET of path with the header lines on a blocking keep-alive connection:
// the head of its answer (an error's body is empty or read with it), empty
// when none came within 5 s.
std::string ask(int fd, const std::string& path, const std::string& headers) {
  write_all(fd, "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string c = read_bytes(fd, 1, 5000);
    if (c.empty()) return head;
    head += c;
  }
  size_t at = head.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : size_t(std::atol(head.c_str() + at + 16));
  if (length) read_bytes(fd, length, 5000);
  return head;
}

// The log lines of the box from offset on that contain text.
std::vector<std::string> lines_with(const encoderd_run& box, const std::string& text, size_t from = 0) {
  std::string log = box.proc.output();
  std::vector<std::string> found;
  for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) {
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    found.push_back(log.substr(begin, log.find('\n', at) - begin));
  }
  return found;
}

// The sum of the counts of the wrong-login lines from offset from on, and of
// what they name of address.
struct wrong_login_lines {
  long total = 0;
  long from_address = 0;
  std::vector<std::string> lines;
};

wrong_login_lines wrong_logins_told(const encoderd_run& box, const std::string& address, size_t from = 0) {
  wrong_login_lines told;
  told.lines = lines_with(box, "wrong logins since the last report: ", from);
  for (const std::string& line : told.lines) {
    told.total += std::atol(line.c_str() + line.find("report: ") + 8);
    size_t at = line.find(" " + address + " (");
    if (at != std::string::npos) told.from_address += std::atol(line.c_str() + at + address.size() + 3);
  }
  return told;
}

}  // namespace

// With the stream login on, the right DESCRIBE of the operator, seen on the
// LAN, is played back word for word on many connections of one address,
// each then sending an interleaved frame every half second; then the same
// address holds connections logged in with Basic. The operator still gets
// in over the web and RTSP.
TEST(encoderd_fair_table, a_login_played_back_or_one_address_of_logins_leaves_the_operator_its_place) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box, stream_login_ini, "/0.flv")) << box.proc.output();
  std::string seen;
  ASSERT_EQ(rtsp_operator_describe(box, &seen), "RTSP/1.0 200 OK");
  ASSERT_FALSE(seen.empty());
  const connection_caps caps = connection_caps_for(uint64_t(nofile));
  struct holding {
    const char* what;
    int port;
    int count;
    crowd_shape shape;  // counting the answers that show a login taken
    // What the box's table report shows once the crowd holds its places.
    std::function<bool(const table_report&)> holds;
    bool logged_in;  // the crowd's logins are taken
  };
  const holding holdings[] = {
      {"a Digest answer played back", box.rtsp_port, 3 * table_size, {seen, frame, "RTSP/1.0 200 OK"},
       [&](const table_report& r) { return r.logged_in == 0 && r.anonymous_of("127.0.0.10") == caps.anonymous(); },
       false},
      {"logged-in keep-alives of one address", box.http_port, table_size + 8,
       {"", "GET /get_version HTTP/1.1\r\nHost: a\r\n" + basic_header + "\r\n", "HTTP/1.1 200 "},
       [&](const table_report& r) { return r.logged_in_of("127.0.0.10") == caps.logins_per_address(); }, true},
  };
  for (const holding& h : holdings) {
    SCOPED_TRACE(h.what);
    const size_t from = box.proc.output().size();
    crowd held(h.port, {"127.0.0.10"}, h.count, h.shape);
    const table_wait filled = wait_for_table(box, from, h.holds);
    ASSERT_TRUE(filled.found) << filled.seen;
    int web = 0, rtsp = 0;
    for (int i = 0; i < 10; ++i) {
      web += operator_answer(box) == 200;
      rtsp += rtsp_operator_describe(box) == "RTSP/1.0 200 OK";
    }
    EXPECT_GE(web, 9);
    EXPECT_GE(rtsp, 9);
    // No played-back answer was taken; the keep-alives' logins were.
    if (h.logged_in) {
      EXPECT_GT(held.counted(), 0);
    } else {
      EXPECT_EQ(held.counted(), 0);
    }
  }
  EXPECT_TRUE(box.proc.running());
}

// One address holds every anonymous place with connections that are never
// idle for long, or that play over UDP in silence; a player from another
// address gets in and plays, and the address keeps every place while nobody
// else comes.
TEST(encoderd_fair_table, one_address_that_is_never_idle_gives_way_to_a_player_from_another) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box, "g0_s0_venc_codec:96\n")) << box.proc.output();
  const connection_caps caps = connection_caps_for(uint64_t(nofile));
  struct shape {
    const char* what;
    bool rtsp;
    crowd_shape how;
  };
  const shape shapes[] = {
      {"an OPTIONS, then an interleaved frame every half second", true,
       {"OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", frame}},
      {"RTSP sessions over UDP, silent once playing", true, silent_udp_sessions()},
      {"keep-alives asking every half second", false, {"", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"}},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.what);
    const size_t from = box.proc.output().size();
    crowd held(s.rtsp ? box.rtsp_port : box.http_port, {"127.0.0.2"}, table_size + 8, s.how);
    // Nobody else: the address holds every anonymous place.
    const table_wait filled = wait_for_table(box, from, every_anonymous_place_from("127.0.0.2"));
    ASSERT_TRUE(filled.found) << filled.seen;
    EXPECT_GE(held.open(), caps.anonymous());

    // A viewer from another address plays over RTSP, and one reads the
    // MPEG-TS stream over HTTP.
    std::string out;
    int rc = run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                              "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                              "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0"},
                             out, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("h264"), std::string::npos) << out;
    std::string body;
    EXPECT_EQ(curl_get(box.url("/0.ts"), body, 2), 200);
    EXPECT_FALSE(body.empty());
  }
  EXPECT_TRUE(box.proc.running());
}

// Wrong logins over the web, RTSP and ONVIF, from three addresses: the
// summary says how many came, where, and from which addresses, most first;
// the right login still works at once (no lock-out).
TEST(encoderd_fair_table, wrong_logins_are_told_in_the_summary) {
  encoderd_run box;
  ASSERT_TRUE(start_box(box, stream_login_ini, "/0.flv")) << box.proc.output();
  int web = loopback_connect_from("127.0.0.2", box.http_port);
  ASSERT_GE(web, 0);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(ask(web, "/get_sys", wrong_basic_line(i)).rfind("HTTP/1.1 401 ", 0), 0u);
  ::close(web);

  raw_rtsp_client rtsp;
  rtsp.fd = loopback_connect_from("127.0.0.3", box.rtsp_port);
  ASSERT_GE(rtsp.fd, 0);
  const std::string target = "rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0";
  for (int i = 0; i < 5; ++i) {
    std::string made_up = "Authorization: Digest username=\"owner\", realm=\"quib\", nonce=\"" + std::string(64, 'a') +
                          "\", uri=\"" + target + "\", response=\"" + std::string(32, '0') +
                          "\", qop=auth, nc=00000001, cnonce=\"x\"\r\n";
    std::string reply = rtsp.ask("DESCRIBE " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(i + 1) + "\r\n" +
                                     made_up + "\r\n",
                                 3000);
    EXPECT_EQ(reply.rfind("RTSP/1.0 401 ", 0), 0u) << reply;
  }
  ::close(rtsp.fd);

  // A device change with a UsernameToken whose digest is wrong.
  const std::string envelope =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><s:Header><wsse:Security><wsse:UsernameToken>"
      "<wsse:Username>owner</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">AAAAAAAAAAAAAAAAAAAAAAAAAAA=</wsse:Password>"
      "<wsse:Nonce>AAAAAAAAAAAAAAAAAAAAAA==</wsse:Nonce><wsu:Created>2024-01-01T00:00:00Z</wsu:Created>"
      "</wsse:UsernameToken></wsse:Security></s:Header><s:Body><tds:SetHostname><tds:Name>evil</tds:Name>"
      "</tds:SetHostname></s:Body></s:Envelope>";
  std::string out;
  run_and_capture({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.4", "-H",
                   "Content-Type: application/soap+xml; charset=utf-8", "--data-binary", envelope,
                   box.url("/onvif/device_service")},
                  out, 20);
  EXPECT_NE(out, "200");

  // The right login is taken at once.
  EXPECT_EQ(operator_answer(box), 200);

  // The first wrong login is told at once, the rest within the next 10 s.
  long total = 0, web_count = 0;
  std::vector<std::string> lines;
  for (int waited = 0; waited < 15000 && total < 36; waited += 250) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lines = lines_with(box, "wrong logins since the last report: ");
    total = web_count = 0;
    for (const std::string& line : lines) {
      const std::string& after = line.substr(line.find("report: ") + 8);
      total += std::atol(after.c_str());
      size_t w = after.find("web ");
      if (w != std::string::npos) web_count += std::atol(after.c_str() + w + 4);
    }
  }
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  EXPECT_EQ(total, 36) << all;
  EXPECT_EQ(web_count, 30) << all;
  EXPECT_LE(lines.size(), 3u) << all;
  EXPECT_NE(all.find("RTSP 5"), std::string::npos) << all;
  EXPECT_NE(all.find("ONVIF 1"), std::string::npos) << all;
  // The address that sent most comes first.
  EXPECT_NE(all.find("from 127.0.0.2 (29), 127.0.0.3 (5), 127.0.0.4 (1)"), std::string::npos) << all;
}

// Connections refused for room and bodies refused by the budget of bodies
// without a login, from several addresses for 12 s: a few lines per 10 s
// tell them all, with the addresses that caused most.
TEST(encoderd_fair_table, a_flood_of_refusals_leaves_a_few_lines) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box)) << box.proc.output();
  size_t from = box.proc.output().size();
  {
    // Three addresses send bodies of 64 kB without a login, all but the
    // last bytes, more than the budget lets each hold. They come first: on
    // a full table each address's share of it is below what its part of the
    // budget holds.
    const std::string body_head =
        "POST /x.js HTTP/1.1\r\nHost: box\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: 65536\r\n\r\n" +
        std::string(65000, '<');
    crowd bodies(box.http_port, {"127.0.0.7", "127.0.0.8", "127.0.0.11"}, 12, {body_head, "", "HTTP/1.1 503 "});
    ASSERT_TRUE(box.proc.wait_for_output("web bodies refused", 20000)) << box.proc.output_for_a_failure();
    // Five more each want a quarter of the table: once it is full, their
    // newcomers are refused for room.
    crowd keep_alives(box.http_port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
                      table_size / address_share,
                      {"GET /x.js HTTP/1.1\r\nHost: a\r\n\r\n", "GET /x.js HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 503 "});
    std::this_thread::sleep_for(std::chrono::seconds(12));
    // Both floods were refused many times.
    EXPECT_GT(keep_alives.counted(), 20);
    EXPECT_GT(bodies.counted(), 20);
  }
  std::this_thread::sleep_for(std::chrono::seconds(11));  // what is held is told by then
  std::vector<std::string> refusals = lines_with(box, "refused", from);
  std::string all;
  for (const std::string& line : refusals) all += line + "\n";
  // One line at once and one held per 10 s for each kind: refused for room
  // (by the table and by the web server), and refused bodies.
  EXPECT_LE(refusals.size(), 12u) << all;
  EXPECT_NE(all.find("web requests refused: 503 Service Unavailable"), std::string::npos) << all;
  EXPECT_NE(all.find("web bodies refused"), std::string::npos) << all;
  EXPECT_NE(all.find("from 127.0.0."), std::string::npos) << all;
  // Nor does any connection leave a line of its own.
  EXPECT_LE(lines_with(box, "closesocket", from).size(), 0u);
  EXPECT_TRUE(box.proc.running());
  if (HasFailure()) {
    std::string summaries;
    for (const std::string& line : lines_with(box, "since the last report", from)) summaries += line + "\n";
    ADD_FAILURE() << summaries;
  }
}

// The operator's address holds logged-in keep-alives and one MPEG-TS viewer
// without a login; six other addresses hold more viewers, one more than the
// places without a login leave. Neither their newcomers nor one from a
// seventh address end the operator's viewer: its logged-in connections
// count in their own places, and of the places without a login it holds
// the least.
TEST(encoderd_fair_table, the_operators_logins_leave_its_one_viewer_its_place) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box)) << box.proc.output();
  const connection_caps caps = connection_caps_for(uint64_t(nofile));
  const std::string viewing = "GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n";
  // A crowd of one: were it ended, it would come back, and connects more.
  crowd operator_viewer(box.http_port, {operator_address}, 1, {viewing});
  crowd operator_logins(box.http_port, {operator_address}, 8,
                        {"", "GET /get_version HTTP/1.1\r\nHost: a\r\n" + basic_header + "\r\n", "HTTP/1.1 200 "});
  ASSERT_TRUE(box.proc.wait_for([&] { return operator_viewer.received() > 0 && operator_logins.counted() >= 8; }, 20));

  const size_t from = box.proc.output().size();
  const std::vector<std::string> six = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  crowd viewers(box.http_port, six, caps.anonymous() / 6, {viewing});
  const table_wait filled = wait_for_table(box, from, [&](const table_report& r) {
    return r.anonymous == caps.anonymous() && r.logged_in_of(operator_address) == 8;
  });
  ASSERT_TRUE(filled.found) << filled.seen;

  // A newcomer from a seventh address plays the stream.
  const std::string played = box.root + "/newcomer.ts";
  std::string out;
  run_and_capture({"curl", "-s", "--max-time", "4", "--interface", "127.0.0.20", "-o", played, box.url("/0.ts")}, out,
                  20);
  out.clear();
  EXPECT_EQ(run_and_capture({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-count_frames", "-show_entries",
                             "stream=nb_read_frames", "-of", "csv=p=0", played},
                            out, 30),
            0)
      << out;
  EXPECT_GT(std::atoi(out.c_str()), 10) << out;

  // The operator's viewer was never ended and still plays.
  const long long before = operator_viewer.received();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GT(operator_viewer.received(), before);
  EXPECT_EQ(operator_viewer.connects(), 1);
  EXPECT_GT(viewers.open(), caps.anonymous() - 8);
  if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box.proc.output_for_a_failure();
}

// One wrong login from each of 256 decoy addresses within a summary's
// window, then 100 from one more address: the summary names that address
// first, with all it sent.
TEST(encoderd_fair_table, the_summary_names_the_guesser_behind_a_crowd_of_decoys) {
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:owner\nhtml_password:s3cret-Pw\n")) << box.proc.output();
  const std::string guesser = "127.0.0.77";
  // The first wrong login is told at once; the window of the next line
  // opens with it.
  int first = loopback_connect_from("127.0.0.2", box.http_port);
  ASSERT_GE(first, 0);
  EXPECT_EQ(ask(first, "/get_sys", wrong_basic_line(0)).rfind("HTTP/1.1 401 ", 0), 0u);
  ::close(first);
  for (int i = 0; i < 256; ++i) {
    int fd = loopback_connect_from("127.0." + std::to_string(3 + i / 250) + "." + std::to_string(1 + i % 250),
                                   box.http_port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ask(fd, "/get_sys", wrong_basic_line(i)).rfind("HTTP/1.1 401 ", 0), 0u);
    ::close(fd);
  }
  int fd = loopback_connect_from(guesser, box.http_port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ask(fd, "/get_sys", wrong_basic_line(i)).rfind("HTTP/1.1 401 ", 0), 0u);
  ::close(fd);

  wrong_login_lines told;
  box.proc.wait_for([&] { return (told = wrong_logins_told(box, guesser)).total >= 357; }, 30);
  std::string all;
  for (const std::string& line : told.lines) all += line + "\n";
  EXPECT_EQ(told.total, 357) << all;
  EXPECT_EQ(told.from_address, 100) << all;
  // Each line that tells of the guesser names it first.
  for (const std::string& line : told.lines) {
    if (line.find(guesser) != std::string::npos) {
      EXPECT_NE(line.find(", from " + guesser + " ("), std::string::npos) << line;
    }
  }
}

// Wrong logins and requests for files that are not there, then the exit
// signal before their summaries are due: the orderly stop tells them all.
TEST(encoderd_fair_table, an_orderly_stop_tells_what_the_summaries_hold) {
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:owner\nhtml_password:s3cret-Pw\n")) << box.proc.output();
  int fd = loopback_connect_from("127.0.0.2", box.http_port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(fd, "/get_sys", wrong_basic_line(i)).rfind("HTTP/1.1 401 ", 0), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask(fd, "/missing" + std::to_string(i) + ".js", "").rfind("HTTP/1.1 404 ", 0), 0u);
  }
  ::close(fd);
  ::kill(box.proc.pid, SIGTERM);
  ASSERT_TRUE(box.proc.wait_for([&] { return !box.proc.running(); }, 120)) << box.proc.output_for_a_failure();
  const std::string log = box.proc.output();
  ASSERT_NE(log.find("] stopped"), std::string::npos) << box.proc.output_for_a_failure();
  const wrong_login_lines told = wrong_logins_told(box, "127.0.0.2");
  std::string all;
  for (const std::string& line : told.lines) all += line + "\n";
  EXPECT_EQ(told.total, 5) << all;
  EXPECT_EQ(told.from_address, 5) << all;
  long missing = 0;
  for (const std::string& line : lines_with(box, "web files not found since the last report"))
    missing += std::atol(line.c_str() + line.find("] ") + 2);
  EXPECT_EQ(missing, 3) << log;
}
