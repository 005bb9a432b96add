// encoderd with a 64-place table held by anonymous clients that are never
// quiet (RTSP sessions, interleaved frames, busy keep-alives, media viewers)
// or never finish their heads, from one address and from five: a client
// proving the login in its request head from another address still gets its
// answers, a stranger gets a clear refusal or its challenge, and a logged-in
// request pausing its body is never ended to make room, even one whose
// connection was first answered without the login. A request followed by a
// half-close is answered.
#include "tests/rtsp/raw_rtsp_client.h"
#include "tests/net/encoderd_run.h"
#include "tests/net/small_table.h"
#include "tests/net/net_test_util.h"
#include "core/file_util.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const login = "owner:s3cret-Pw";
// The stream login on: the MPEG-TS path needs the login then, while the FLV
// path (of H.264) stays open to all.
const char stream_login_ini[] = "httpts_password_enable:1\ng0_s0_venc_codec:96\ng0_s0_http_flv_enable:1\n";

// One whole HTTP answer (head and Content-Length body) from a blocking
// socket: its status line, empty when none came whole within 5 s.
std::string read_answer(int fd) {
  std::string head;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    std::string c = read_bytes(fd, 1, 5000);
    if (c.empty()) return "";
    head += c;
  }
  size_t at = head.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : size_t(std::atol(head.c_str() + at + 16));
  if (length && read_bytes(fd, length, 5000).size() != length) return "";
  return head.substr(0, head.find("\r\n"));
}

// One way of holding a connection: what is sent on connect, what every
// half second, and what is sent as replies come in (RTSP's PLAY).
struct holder_shape {
  const char* what;
  bool rtsp;
  crowd_shape how;
};

// Connections of one shape from each address of from, count each.
class holders : public crowd {
 public:
  holders(const encoderd_run& box, const holder_shape& shape, const std::vector<std::string>& from, int count)
      : crowd(shape.rtsp ? box.rtsp_port : box.http_port, from, count, shape.how) {}
};

// What a stranger from `from` gets for a request without a login: the
// whole answer, empty when none came within 5 s.
std::string stranger_answer(const encoderd_run& box, const std::string& request, const char* from = "127.0.0.8") {
  int fd = loopback_connect_from(from, box.http_port);
  if (fd < 0) return "";
  write_all(fd, request);
  std::string answer;
  for (int waited = 0; waited < 5000; waited += 20) {
    if (!drain(fd, &answer)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return answer;
}

// The ways of holding a table that is never quiet, the media viewers reading
// viewer_path.
std::vector<holder_shape> holder_shapes(const std::string& viewer_path) {
  return {
      {"RTSP sessions over UDP, silent once playing", true, silent_udp_sessions()},
      {"interleaved frames every half second", true, {"", std::string("$\0\0\1x", 5)}},
      {"keep-alives asking every half second", false, {"", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"}},
      {"heads that never end", false, {"GET /get_version HTTP/1.1\r\nHost: a\r\n"}},
      {"media viewers reading", false, {"GET " + viewer_path + " HTTP/1.1\r\nHost: a\r\n\r\n"}},
  };
}

// Each shape fills the table from one address and from five; meanwhile the
// operator (answered: one try of its, true when it got its answer in time)
// gets at least 9 of 10 answers.
void each_shape_leaves_the_operator_its_answers(const encoderd_run& box, const std::vector<holder_shape>& shapes,
                                                const std::function<bool()>& answered) {
  const std::vector<std::string> one = {"127.0.0.2"};
  const std::vector<std::string> five = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  for (const holder_shape& shape : shapes) {
    for (const auto* from : {&one, &five}) {
      SCOPED_TRACE(std::string(shape.what) + (from == &one ? ", one address" : ", five addresses"));
      {
        holders held(box, shape, *from, table_size / int(from->size()) + 1);
        // The table is full once more connections were made than it has.
        for (int waited = 0; held.connects() <= table_size && waited < 10000; waited += 20)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GT(held.connects(), long(table_size));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the moment they are let alone
        int got = 0;
        for (int i = 0; i < 10; ++i) got += answered();
        EXPECT_GE(got, 9);
      }
      // Their places come free once they have gone.
      for (int waited = 0; operator_answer(box, "/get_version") != 200 && waited < 10000; waited += 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

// The RTSP operator at its own address, on one connection, logging in as
// players do: a request challenged is asked again with its Digest answer on
// the same connection.
struct rtsp_operator {
  raw_rtsp_client client;
  std::string url;
  int cseq = 0;

  explicit rtsp_operator(const encoderd_run& box)
      : url("rtsp://127.0.0.1:" + std::to_string(box.rtsp_port) + "/0") {
    client.fd = loopback_connect_from(operator_address, box.rtsp_port);
  }
  // The status line of the last reply to method on target (url + suffix),
  // empty when none came within 2 s in all.
  std::string ask(const std::string& method, const std::string& suffix = "", const std::string& headers = "") {
    if (client.fd < 0) return "";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto left_ms = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      return std::max<int>(1, int(left.count()));
    };
    const std::string target = url + suffix;
    std::string line = method + " " + target + " RTSP/1.0\r\n";
    std::string reply = client.ask(line + "CSeq: " + std::to_string(++cseq) + "\r\n" + headers + "\r\n", left_ms());
    size_t at = reply.find("WWW-Authenticate: Digest ");
    if (reply.rfind("RTSP/1.0 401 ", 0) == 0 && at != std::string::npos) {
      const std::string authorization = rtsp_digest_line(reply.substr(at), method, target);
      if (authorization.empty()) return "";
      reply = client.ask(line + "CSeq: " + std::to_string(++cseq) + "\r\n" + headers + authorization + "\r\n", left_ms());
    }
    if (std::chrono::steady_clock::now() > until) return "";
    return reply.substr(0, reply.find("\r\n"));
  }
};

}  // namespace

TEST(encoderd_login_room, the_login_gets_answers_whatever_anonymous_clients_hold) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box)) << box.proc.output();
  each_shape_leaves_the_operator_its_answers(box, holder_shapes("/0.ts"), [&] { return operator_answer(box) == 200; });
  EXPECT_TRUE(box.proc.running());
}

// With the stream login on, the RTSP operator logs in as players do: asked
// for its login on its first request, it gives it on the same connection.
TEST(encoderd_login_room, the_rtsp_login_gets_its_stream_whatever_anonymous_clients_hold) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box, stream_login_ini, "/0.flv")) << box.proc.output();
  each_shape_leaves_the_operator_its_answers(box, holder_shapes("/0.flv"), [&] {
    return rtsp_operator(box).ask("DESCRIBE", "", "Accept: application/sdp\r\n") == "RTSP/1.0 200 OK";
  });

  // A player with the login reads the stream while the table is full.
  const size_t from = box.proc.output().size();
  holders held(box, holder_shapes("/0.flv")[2], {"127.0.0.2"}, table_size + 1);
  const table_wait filled = wait_for_table(box, from, every_anonymous_place_from("127.0.0.2"));
  ASSERT_TRUE(filled.found) << filled.seen;
  std::string out;
  int rc = run_and_capture({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            "rtsp://owner:s3cret-Pw@127.0.0.9:" + std::to_string(box.rtsp_port) + "/0"},
                           out, 30);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("h264"), std::string::npos) << out;
  EXPECT_TRUE(box.proc.running());
}

TEST(encoderd_login_room, strangers_beyond_their_share_are_refused_and_still_learn_to_log_in) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box)) << box.proc.output();
  box.put_web_file("small.js", "var small = 1;\n");
  holder_shape busy = {"keep-alives", false, {"", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"}};
  const size_t from = box.proc.output().size();
  holders held(box, busy, {"127.0.0.2"}, table_size + 1);
  const table_wait filled = wait_for_table(box, from, every_anonymous_place_from("127.0.0.2"));
  ASSERT_TRUE(filled.found) << filled.seen;

  // A newcomer from that address holds more than its share already: nobody
  // gives way to it. The address's own reconnections may end the newcomer
  // first, as the unfinished head its address holds most of, before its
  // request is read (a flood wears out its own heads); that says nothing,
  // and the newcomer comes back as a client does.
  auto answer_beside_the_crowd = [&](const std::string& request) {
    std::string answer;
    for (int tries = 0; tries < 5 && answer.empty(); ++tries) answer = stranger_answer(box, request, "127.0.0.2");
    return answer;
  };
  std::string refused = answer_beside_the_crowd("GET /small.js HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused;
  std::string challenged = answer_beside_the_crowd("GET /get_sys HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(challenged.rfind("HTTP/1.1 401 ", 0), 0u) << challenged;
  EXPECT_NE(challenged.find("WWW-Authenticate: Digest"), std::string::npos) << challenged;
  EXPECT_NE(challenged.find("Connection: close"), std::string::npos) << challenged;
  EXPECT_TRUE(box.proc.wait_for_output("without a login refused", 5000));

  // curl's Digest asks without a login first: challenged on a closed
  // connection, it logs in on the next.
  std::string out;
  run_and_capture({"curl", "-s", "-o", "/dev/null", "--max-time", "4", "-w", "%{http_code}", "--interface",
                   operator_address, "--digest", "-u", login, box.url("/get_sys")},
                  out, 20);
  EXPECT_EQ(out, "200");
  if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box.proc.output_for_a_failure();
}

TEST(encoderd_login_room, a_logged_in_request_pausing_its_body_is_not_ended_for_a_stranger) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box)) << box.proc.output();
  // Busy keep-alives of one address fill the table.
  holder_shape busy = {"busy keep-alives", false, {"", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"}};
  holders held(box, busy, {"127.0.0.2"}, table_size + 1);
  for (int waited = 0; held.connects() <= table_size && waited < 10000; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // A request with a Basic login in its head, its body held back; then two
  // logged-in keep-alives of the same client, idle.
  const std::string basic = "Authorization: Basic b3duZXI6czNjcmV0LVB3\r\n";
  int poster = loopback_connect_from(operator_address, box.http_port);
  ASSERT_GE(poster, 0);
  std::string body = "a=1";
  write_all(poster, "POST /get_sys HTTP/1.1\r\nHost: a\r\n" + basic +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n");
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(loopback_connect_from(operator_address, box.http_port));
    ASSERT_GE(idle.back(), 0);
    write_all(idle.back(), "GET /get_version HTTP/1.1\r\nHost: a\r\n" + basic + "\r\n");
    EXPECT_EQ(read_answer(idle.back()), "HTTP/1.1 200 OK");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Strangers arrive meanwhile, wanting places.
  for (int i = 0; i < 4; ++i)
    stranger_answer(box, "GET /get_version HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  write_all(poster, body);
  EXPECT_EQ(read_answer(poster), "HTTP/1.1 200 OK");
  for (int fd : idle) {
    write_all(fd, "GET /get_version HTTP/1.1\r\nHost: a\r\n" + basic + "\r\n");
    EXPECT_EQ(read_answer(fd), "HTTP/1.1 200 OK");
    ::close(fd);
  }
  ::close(poster);
}

// A client answered 401 once asks again on the same connection with its
// login: an upload (by hand, and as curl --digest -F does it) or a setter
// whose body comes slowly. Its place is logged in from the moment its head
// proves the login, so a newcomer without one, finding the table full, takes
// a viewer's place and never the upload's or the setter's.
TEST(encoderd_login_room, a_login_proved_after_a_challenge_on_the_same_connection_keeps_its_place) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box)) << box.proc.output();
  const std::string basic = "Authorization: Basic b3duZXI6czNjcmV0LVB3\r\n";
  const std::string client_address = "127.0.0.2";
  // Large enough that curl, sending its first 64 KiB at once, draws the rest
  // out over some 15 s at the rate it is given.
  const std::string upload_file(256 * 1024, 'u');
  const std::string upload_body = "--zz\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"load\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n" +
                                  upload_file + "\r\n--zz--\r\n";
  const std::string setter_body = "hostname=studio7";
  // The client's connection, first answered 401.
  auto challenged_connection = [&] {
    int fd = loopback_connect_from(client_address, box.http_port);
    if (fd < 0) return fd;
    write_all(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 401 ", 0), 0u);
    return fd;
  };
  const std::string slow_upload = box.root + "/slow_upload";
  write_whole_file(slow_upload, upload_file);
  child_process curl;

  struct row {
    const char* what;
    // Starts the client's request; its head is in and its body under way
    // once it returns.
    std::function<void(int& fd)> begin;
    // The rest of it; what the client finally saw ("200 <what>" when it got
    // its whole answer).
    std::function<std::string(int fd)> finish;
  };
  const row rows[] = {
      {"an upload on a connection first answered 401",
       [&](int& fd) {
         fd = challenged_connection();
         write_all(fd, "POST /upload?id=raw HTTP/1.1\r\nHost: a\r\n" + basic +
                           "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: " +
                           std::to_string(upload_body.size()) + "\r\n\r\n" + upload_body.substr(0, 1000));
       },
       [&](int fd) -> std::string {
         write_all(fd, upload_body.substr(1000));
         const std::string progress_head =
             "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\nContent-Type: text/html\r\n"
             "Access-Control-Allow-Origin: *\r\n\r\n";
         std::string head = read_bytes(fd, progress_head.size(), 5000);
         std::string dots = read_bytes(fd, 16384, 5000);
         if (head != progress_head) return head;
         return dots == std::string(16384, '.') ? "200 progress" : "200 and " + std::to_string(dots.size()) + " dots";
       }},
      {"a setter on a connection first answered 401",
       [&](int& fd) {
         fd = challenged_connection();
         write_all(fd, "POST /set_sys HTTP/1.1\r\nHost: a\r\n" + basic +
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(setter_body.size()) + "\r\n\r\n" + setter_body.substr(0, 4));
       },
       [&](int fd) -> std::string {
         write_all(fd, setter_body.substr(4));
         std::string status = read_answer(fd);
         return status == "HTTP/1.1 200 OK" ? "200 set" : status;
       }},
      {"curl --digest -F, its body coming slowly",
       [&](int&) {
         ASSERT_TRUE(curl.start({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{exitcode}",
                                 "--max-time", "60",
                                 "--interface", client_address, "--digest", "-u", login, "--limit-rate", "16k", "-F",
                                 "upgrade=@" + slow_upload + ";filename=load", box.url("/upload?id=curl")},
                                {}, box.root + "/curl.out"));
         // Its upload is under way once the box counts some of its body.
         std::string seen;
         for (int waited = 0; waited < 10000; waited += 100) {
           seen.clear();
           run_and_capture({"curl", "-s", "--max-time", "2", "--interface", operator_address, "-u", login,
                            box.url("/up_progress?id=curl")},
                           seen, 20);
           if (seen.rfind("0.", 0) == 0) break;
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         ASSERT_EQ(seen.rfind("0.", 0), 0u) << seen;
       },
       [&](int) -> std::string {
         curl.wait_for([&] { return !curl.running(); }, 60);
         std::string out = curl.output();
         // Its answer begins as the body comes in: only a whole one, of a
         // transfer curl saw end well, is the upload taken.
         return out == "200 16384 0" ? "200 progress" : "curl: " + out;
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    int fd = -1;
    r.begin(fd);
    if (HasFatalFailure()) return;
    {
      // Viewers from four addresses take every other place without a login,
      // the client's address holding as many as each of the others.
      const int anonymous_places = table_size - 2 * (table_size / kept_share);
      const int each = anonymous_places / 4;
      crowd others(box.http_port, {"127.0.0.3", "127.0.0.4", "127.0.0.5"}, each, {"GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n"});
      crowd beside(box.http_port, {client_address}, each - 1, {"GET /0.ts HTTP/1.1\r\nHost: a\r\n\r\n"});
      for (int waited = 0; others.open() + beside.open() != anonymous_places - 1 && waited < 10000; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(others.open() + beside.open(), anonymous_places - 1);
      // Every head they sent is taken, so every place is settled.
      for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.2"}) {
        box_unread unread;
        for (int waited = 0; waited < 10000; waited += 100) {
          unread = unread_by_box(box.http_port, address);
          if (unread.sockets == each && unread.bytes == 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(unread.sockets, each) << address;
        ASSERT_EQ(unread.bytes, 0) << address;
      }
      // The table is full: a newcomer without a login from a fifth address
      // plays in the place of one of them.
      EXPECT_TRUE(web_newcomer_plays(box));
      EXPECT_EQ(r.finish(fd).substr(0, 4), "200 ");
    }
    if (fd >= 0) ::close(fd);
    // The places the viewers held come free once they have gone.
    for (int waited = 0; operator_answer(box, "/get_version") != 200 && waited < 10000; waited += 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // What the client sent is what the box took.
  EXPECT_EQ(read_whole_file(box.root + "/box/load"), upload_file);
  std::string sys;
  run_and_capture({"curl", "-s", "--max-time", "2", "--interface", operator_address, "-u", login, box.url("/get_sys")},
                  sys, 20);
  EXPECT_NE(sys.find("studio7"), std::string::npos) << sys;
  if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box.proc.output_for_a_failure();
}

TEST(encoderd_login_room, a_request_followed_by_a_half_close_is_answered) {
  encoderd_run box;
  ASSERT_TRUE(box.start("html_username:owner\nhtml_password:s3cret-Pw\n")) << box.proc.output();
  struct half_close_case {
    const char* request;
    int answers;
  };
  const half_close_case cases[] = {
      {"GET /get_sys HTTP/1.0\r\n\r\n", 1},
      {"GET /get_sys HTTP/1.1\r\nHost: a\r\n\r\n", 1},
      {"GET /get_sys HTTP/1.1\r\nHost: a\r\n\r\nGET /get_sys HTTP/1.1\r\nHost: a\r\n\r\n", 2},
  };
  for (const half_close_case& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = loopback_connect_from("127.0.0.1", box.http_port);
    ASSERT_GE(fd, 0);
    write_all(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    bool open = true;
    for (int waited = 0; waited < 5000 && (open = drain(fd, &answer)); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int answers = 0;
    for (size_t at = 0; (at = answer.find("HTTP/1.1 401 ", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, c.answers) << answer;
    // The connection ends once it is answered.
    EXPECT_FALSE(open);
    ::close(fd);
  }
  int rtsp = loopback_connect_from("127.0.0.1", box.rtsp_port);
  ASSERT_GE(rtsp, 0);
  write_all(rtsp, "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ::shutdown(rtsp, SHUT_WR);
  EXPECT_EQ(read_bytes(rtsp, 15, 5000), "RTSP/1.0 200 OK");
  ::close(rtsp);
}
