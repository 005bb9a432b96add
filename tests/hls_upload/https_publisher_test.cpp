// The HTTPS HLS upload against a real TLS ingest (python3 http.server + ssl
// with a certificate made by openssl): what arrives, under which names, with
// which playlist; which certificates and names are refused before any byte
// of media leaves.
#include "core/config/config.h"
#include "core/log.h"
#include "outputs/hls_segment_buffer.h"
#include "outputs/publish/hls_upload.h"
#include "tests/hls_upload/put_server.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

// A segment cut under a target duration of 5 s (a segment time of 4 s) unless
// another is given.
varn::shared_buffer segment(int seed, size_t size, int duration, uint32_t target = 5) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 31 + size_t(seed) * 7) & 0xff);
  varn::shared_buffer s;
  s.payload->assign(bytes.data(), bytes.size());
  s.duration = duration;
  set_hls_segment_target(s, target);
  return s;
}

// The lines of a log text that hold the given text.
size_t lines_with(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.substr(at, end - at).find(text) != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

std::string text_of(const varn::shared_buffer& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

class https_upload : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    box_cfg() = box_config{};
    box_cfg().hls_buffer_number = 3;
    box_cfg().hls_splitter_time = 4;
    good_ = make_test_cert(root_, "good", "DNS:localhost,IP:127.0.0.1");
    trust(good_);
  }
  void TearDown() override {
    box_cfg() = box_config{};
    host_fixture::TearDown();
  }
  // The trust store of this process: the system's, replaced by the file.
  void trust(const test_cert& c) { env_.trust(c.cert); }

  cert_file_env env_;
  test_cert good_;
};

TEST(upload_uri, parts) {
  struct {
    const char* uri;
    bool ok;
    const char* server;
    int port;
    const char* page;
  } rows[] = {
      {"https://ingest.example/upload", true, "ingest.example", 443, "/upload"},
      {"https://ingest.example:8443/a/b?key=1&file=", true, "ingest.example", 8443, "/a/b?key=1&file="},
      {"https://10.1.2.3:9/", true, "10.1.2.3", 9, "/"},
      {"http://ingest.example/upload", false, "", 0, ""},
      {"https://ingest.example", false, "", 0, ""},
      {"https:///upload", false, "", 0, ""},
      {"https://ingest.example:0/upload", false, "", 0, ""},
      {"https://ingest.example:70000/upload", false, "", 0, ""},
      {"https://ingest.example/up load", false, "", 0, ""},
      {"https://user:123@ingest.example/upload", false, "", 0, ""},
      {"https://ingest.example/up\r\nX-Evil: 1", false, "", 0, ""},
  };
  for (const auto& r : rows) {
    hls_upload_target t;
    ASSERT_EQ(parse_upload_uri(r.uri, t), r.ok) << r.uri;
    if (!r.ok) continue;
    EXPECT_EQ(t.server, r.server);
    EXPECT_EQ(t.port, r.port);
    EXPECT_EQ(t.page, r.page);
  }
}

// However the ingest frames its replies, every segment goes up under the
// next number, the kept-alive connection carries on where it may, and the
// playlist follows the HLS rules: the media sequence is that of the first
// listed segment and the target duration bounds every listed duration.
TEST_F(https_upload, segments_and_playlists_arrive_whatever_the_reply_framing) {
  struct {
    const char* style;
    bool one_connection;
  } rows[] = {{"length", true}, {"big", true}, {"chunked", true}, {"interim", true}, {"close", false}};
  const int durations[] = {360000, 360000, 495000, 360000};  // the third ran 5.5 s
  for (const auto& r : rows) {
    SCOPED_TRACE(r.style);
    std::string dir = root_ + "/" + r.style;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    put_server ingest;
    ASSERT_TRUE(ingest.start(dir, good_, {"--style", r.style}));
    https_publisher up;
    ASSERT_EQ(up.open(2, ingest.url("localhost", "/upload")), 0);
    std::vector<varn::shared_buffer> sent;
    for (int i = 0; i < 4; ++i) {
      sent.push_back(segment(i, 40000 + size_t(i) * 1000, durations[i]));
      EXPECT_EQ(up.send(sent.back()), 0) << i;
    }
    EXPECT_EQ(up.next_number(), 4u);
    EXPECT_EQ(up.status(), "201 Created");

    auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 8u);
    for (size_t i = 0; i < requests.size(); ++i) {
      bool list = i % 2 == 0;
      EXPECT_EQ(requests[i].path, list ? "/upload/index.m3u8" : "/upload/index" + std::to_string(i / 2) + ".ts");
      EXPECT_EQ(requests[i].host, "localhost:" + std::to_string(ingest.port));
      EXPECT_EQ(requests[i].content_type, list ? "text/plain" : "application/octet-stream");
      EXPECT_EQ(requests[i].received, requests[i].length);
      if (r.one_connection) { EXPECT_EQ(requests[i].conn, requests[0].conn); }
    }
    if (!r.one_connection) { EXPECT_EQ(requests.back().conn, requests.size()); }
    for (int i = 0; i < 4; ++i) { EXPECT_EQ(ingest.stored("index" + std::to_string(i) + ".ts"), text_of(sent[size_t(i)])); }
    EXPECT_EQ(ingest.stored("playlist-0.m3u8"),
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:5\n#EXTINF:4,\nindex0.ts\n");
    EXPECT_EQ(ingest.stored("index.m3u8"),
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-TARGETDURATION:5\n"
              "#EXTINF:4,\nindex1.ts\n#EXTINF:5,\nindex2.ts\n#EXTINF:4,\nindex3.ts\n");
    for (const auto& e : ingest.journal())
      if (e.event == "handshake") { EXPECT_EQ(e.sni, "localhost"); }
    up.close();
    EXPECT_EQ(up.status(), "401");
  }
}

// The query of an ingest URI carries its key: the requests get it, the log
// (at every level) does not.
TEST_F(https_upload, a_page_with_a_query_gets_the_file_name_after_it) {
  put_server ingest;
  ASSERT_TRUE(ingest.start(root_, good_));
  const int threshold = log_get_threshold();
  log_set_threshold(2);
  ::testing::internal::CaptureStdout();
  https_publisher up;
  int opened = up.open(0, ingest.url("localhost", "/hls_ingest?cid=key-7f3a9&file="));
  int sent = up.send(segment(1, 1000, 360000));
  up.close();
  std::string log = ::testing::internal::GetCapturedStdout();
  log_set_threshold(threshold);
  ASSERT_EQ(opened, 0);
  ASSERT_EQ(sent, 0);
  auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/hls_ingest?cid=key-7f3a9&file=/index.m3u8");
  EXPECT_EQ(requests[1].path, "/hls_ingest?cid=key-7f3a9&file=/index0.ts");
  EXPECT_NE(log.find("send segment(0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("key-7f3a9"), std::string::npos) << log;
}

// What the ingest answers decides what is kept, what is numbered and when the
// upload gives up its connection.
TEST_F(https_upload, answers_of_the_ingest) {
  struct {
    const char* name;
    int list_code, ts_code;
    int sends;          // segments offered
    int last_result;    // of the last send
    size_t ts_requests; // segment requests the ingest saw
    uint64_t number;    // the next number afterwards
    const char* status;
  } rows[] = {
      {"playlist not found: the segment stays home", 404, 201, 1, -1, 0, 0, "404 Not Found"},
      {"playlist unauthorised", 401, 201, 1, -1, 0, 0, "401 Unauthorized"},
      {"segment not found", 200, 404, 1, -1, 1, 0, "404 Not Found"},
      {"playlist fails but the segment is taken", 500, 202, 2, 0, 2, 2, "202 Accepted"},
      {"segment fails nine times: still trying", 200, 500, 9, 0, 9, 0, "500 Internal Server Error"},
      {"segment fails a tenth time: gives up", 200, 500, 10, -1, 10, 0, "500 Internal Server Error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = root_ + "/" + std::to_string(r.list_code) + "-" + std::to_string(r.ts_code) + "-" +
                      std::to_string(r.sends);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    put_server ingest;
    ASSERT_TRUE(ingest.start(dir, good_,
                             {"--code-m3u8", std::to_string(r.list_code), "--code-ts", std::to_string(r.ts_code)}));
    https_publisher up;
    ASSERT_EQ(up.open(0, ingest.url("localhost", "/up")), 0);
    int result = 1;
    for (int i = 0; i < r.sends; ++i) {
      result = up.send(segment(i, 5000, 360000));
      if (i + 1 < r.sends) { EXPECT_EQ(result, 0) << i; }
    }
    EXPECT_EQ(result, r.last_result);
    size_t ts = 0;
    for (const auto& q : ingest.requests())
      if (q.path.find(".ts") != std::string::npos) {
        // An upload that was not taken leaves its number to the next segment.
        EXPECT_EQ(q.path, "/up/index" + std::to_string(r.number == 0 ? 0 : ts) + ".ts");
        ++ts;
      }
    EXPECT_EQ(ts, r.ts_requests);
    EXPECT_EQ(up.next_number(), r.number);
    EXPECT_EQ(up.status(), r.status);
    if (r.ts_code == 500) {  // never listed what the ingest did not take
      EXPECT_EQ(ingest.stored("index.m3u8"),
                "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:5\n#EXTINF:4,\nindex0.ts\n");
    }
  }
}

// The ingest's status line is its own text: in the log its control bytes,
// a lone C1 byte among them, are escaped, whether the upload is refused for
// it or fails with it.
TEST_F(https_upload, the_ingest_words_reach_the_log_escaped) {
  const std::string reason = "Gone\x1b[2J\x9b" "2Jaway\x07";
  struct {
    const char* name;
    int list_code, ts_code;
    const char* shown;
  } rows[] = {
      {"refused", 404, 201, "refused by the ingest: 404 Gone\\x1B[2J\\x9B2Jaway\\x07"},
      {"failed", 200, 500, "send segment: answered 500 Gone\\x1B[2J\\x9B2Jaway\\x07"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string dir = root_ + "/" + r.name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    put_server ingest;
    ASSERT_TRUE(ingest.start(dir, good_,
                             {"--code-m3u8", std::to_string(r.list_code), "--code-ts", std::to_string(r.ts_code),
                              "--reason", reason}));
    https_publisher up;
    ASSERT_EQ(up.open(0, ingest.url("localhost", "/up")), 0);
    ::testing::internal::CaptureStdout();
    up.send(segment(0, 1000, 360000));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_with(log, r.shown), 1u) << log;
    EXPECT_EQ(log.find_first_of("\x1b\x07\x9b"), std::string::npos) << log;
  }
}

// An ingest that ends the connection after each segment without a word: the
// next request finds it gone, the connection is made again and the request
// repeated, so no segment is lost.
TEST_F(https_upload, a_connection_the_ingest_dropped_is_made_again) {
  put_server ingest;
  ASSERT_TRUE(ingest.start(root_, good_, {"--drop-after-segment"}));
  https_publisher up;
  ASSERT_EQ(up.open(0, ingest.url("localhost", "/up")), 0);
  for (int i = 0; i < 3; ++i) { EXPECT_EQ(up.send(segment(i, 30000, 360000)), 0) << i; }
  EXPECT_EQ(up.next_number(), 3u);
  auto requests = ingest.requests();
  std::vector<std::string> paths;
  for (const auto& q : requests) paths.push_back(q.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/up/index.m3u8", "/up/index0.ts", "/up/index.m3u8", "/up/index1.ts",
                                             "/up/index.m3u8", "/up/index2.ts"}));
  EXPECT_EQ(requests.back().conn, 3);
  EXPECT_EQ(ingest.stored("index2.ts"), text_of(segment(2, 30000, 360000)));
}

// Only a server that proves it is the host asked for gets anything: a
// certificate from no trusted issuer, or one for another name or address,
// ends the handshake and not one request reaches the ingest.
TEST_F(https_upload, certificate_and_name_are_checked_before_anything_is_sent) {
  test_cert stranger = make_test_cert(root_, "stranger", "DNS:localhost,IP:127.0.0.1");
  test_cert other_name = make_test_cert(root_, "other", "DNS:ingest.example");
  test_cert name_only = make_test_cert(root_, "nameonly", "DNS:localhost");
  struct {
    const char* name;
    const test_cert* shown;
    const test_cert* trusted;
    const char* host;
    int open_result;
    const char* sni;  // what the server was told, "" for none
  } rows[] = {
      {"trusted, by name", &good_, &good_, "localhost", 0, "localhost"},
      {"trusted, by address", &good_, &good_, "127.0.0.1", 0, ""},
      {"unknown issuer", &stranger, &good_, "localhost", -4, "localhost"},
      {"certificate for another name", &other_name, &other_name, "localhost", -4, "localhost"},
      {"address not in the certificate", &name_only, &name_only, "127.0.0.1", -4, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string dir = root_ + "/" + std::to_string(&r - rows);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    trust(*r.trusted);
    put_server ingest;
    ASSERT_TRUE(ingest.start(dir, *r.shown));
    https_publisher up;
    EXPECT_EQ(up.open(0, ingest.url(r.host, "/up")), r.open_result);
    EXPECT_EQ(up.send(segment(0, 1000, 360000)), r.open_result == 0 ? 0 : 1);
    up.close();
    // The ingest notes the failed handshake once the client has hung up.
    ASSERT_TRUE(ingest.wait_for_events(1, 20000));
    ingest.stop();
    auto events = ingest.journal();
    EXPECT_EQ(events[0].event, r.open_result == 0 ? "handshake" : "handshake_failed");
    EXPECT_EQ(ingest.requests().size(), r.open_result == 0 ? 2u : 0u);
    if (r.open_result == 0) { EXPECT_EQ(events[0].sni, r.sni); }
  }
}

// The stream's thread tries an upload it cannot open once a second. The log
// says why once for a run of tries that fail for one reason, and again, with
// the count of the run, when the reason changes (the ingest gone) or the
// upload goes through (its certificate trusted).
TEST_F(https_upload, a_failing_upload_says_why_once_and_counts_the_run_when_it_changes) {
  test_cert stranger = make_test_cert(root_, "stranger", "DNS:localhost,IP:127.0.0.1");
  ASSERT_EQ(::mkdir((root_ + "/first").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "/second").c_str(), 0755), 0);
  auto ingest = std::make_unique<put_server>();
  ASSERT_TRUE(ingest->start(root_ + "/first", stranger));
  const std::string first_url = ingest->url("localhost", "/up");
  https_publisher up;

  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(up.open(0, first_url), -4);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_with(log, "certificate refused"), 1u) << log;
  EXPECT_EQ(lines_with(log, "https_publisher(0)"), 1u) << log;
  EXPECT_EQ(lines_with(log, "url="), 1u) << "the target is named once: " << log;

  ingest->stop();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(up.open(0, first_url), -3);
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_with(log, "https_publisher(0)"), 1u) << log;
  EXPECT_EQ(lines_with(log, "certificate refused"), 1u) << log;
  EXPECT_EQ(lines_with(log, ": failed 5 times since "), 1u) << log;
  EXPECT_EQ(lines_with(log, "now failing: connect server error! localhost:"), 1u) << log;
  EXPECT_EQ(lines_with(log, "url="), 0u) << log;

  ingest = std::make_unique<put_server>();
  ASSERT_TRUE(ingest->start(root_ + "/second", stranger));
  trust(stranger);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(up.open(0, ingest->url("localhost", "/up")), 0);
  EXPECT_EQ(up.send(segment(0, 1000, 360000)), 0);
  EXPECT_EQ(up.send(segment(1, 1000, 360000)), 0);
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_with(log, "https_publisher(0)"), 1u) << log;
  EXPECT_EQ(lines_with(log, ": failed 3 times since "), 1u) << log;
  EXPECT_EQ(lines_with(log, "uploading again"), 1u) << log;
  EXPECT_EQ(ingest->stored("index1.ts"), text_of(segment(1, 1000, 360000)));
}

// The end of a cycle closes the upload while an ingest that took a segment
// never answers: the close cuts the upload short instead of waiting through
// its time-outs and a second attempt on a new connection.
TEST_F(https_upload, a_close_cuts_short_an_upload_the_ingest_never_answers) {
  put_server ingest;
  ASSERT_TRUE(ingest.start(root_, good_, {"--stall-segment"}));
  https_publisher up;
  ASSERT_EQ(up.open(0, ingest.url("localhost", "/up")), 0);
  std::atomic<int> result{1};
  std::thread sender([&] { result = up.send(segment(0, 2000, 360000)); });
  bool taken = false;
  for (int i = 0; i < 1000 && !taken; ++i) {
    taken = ingest.requests().size() == 2;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(taken);
  up.close();
  sender.join();
  EXPECT_EQ(result, 0);  // one failed segment: not yet a reason to give up
  EXPECT_EQ(up.next_number(), 0u);
  EXPECT_EQ(up.status(), "401");
  auto requests = ingest.requests();
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back().conn, 1);
}

TEST_F(https_upload, an_open_upload_stays_with_its_target) {
  put_server ingest;
  ASSERT_TRUE(ingest.start(root_, good_));
  https_publisher up;
  ASSERT_EQ(up.open(0, ingest.url("localhost", "/first")), 0);
  EXPECT_EQ(up.open(0, ingest.url("localhost", "/second")), 1);
  EXPECT_EQ(up.open(0, "not a uri"), 1);
  ASSERT_EQ(up.send(segment(0, 100, 360000)), 0);
  EXPECT_EQ(ingest.requests().at(1).path, "/first/index0.ts");
}

// After a close (the end of a cycle, a failing ingest) the same target gets
// numbers that run on and still lists the segments it holds, so the ingest's
// playlist never goes back; another target starts from 0.
TEST_F(https_upload, numbers_run_on_for_the_same_target) {
  put_server ingest;
  ASSERT_TRUE(ingest.start(root_, good_));
  https_publisher up;
  ASSERT_EQ(up.open(0, ingest.url("localhost", "/a")), 0);
  ASSERT_EQ(up.send(segment(0, 100, 360000)), 0);
  ASSERT_EQ(up.send(segment(1, 100, 360000)), 0);
  up.close();
  EXPECT_EQ(up.send(segment(2, 100, 360000)), 1);  // closed: nothing sent
  ASSERT_EQ(up.open(0, ingest.url("localhost", "/a")), 0);
  ASSERT_EQ(up.send(segment(2, 100, 360000)), 0);
  EXPECT_EQ(ingest.stored("index.m3u8"),
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:5\n"
            "#EXTINF:4,\nindex0.ts\n#EXTINF:4,\nindex1.ts\n#EXTINF:4,\nindex2.ts\n");
  up.close();
  ASSERT_EQ(up.open(0, ingest.url("localhost", "/b")), 0);
  ASSERT_EQ(up.send(segment(3, 100, 360000)), 0);
  EXPECT_EQ(ingest.requests().back().path, "/b/index0.ts");
}

// A segment whose times or encoding do not follow on (the third) is listed
// after a discontinuity tag as long as it is listed, also when its first
// upload failed and the next segment went up under its number in its place;
// once it has left the list the discontinuity sequence counts it.
TEST_F(https_upload, a_segment_that_does_not_follow_on_is_tagged_until_it_leaves) {
  put_server ingest;
  ASSERT_TRUE(ingest.start(root_, good_, {"--fail-segment", "index2.ts"}));
  https_publisher up;
  ASSERT_EQ(up.open(0, ingest.url("localhost", "/up")), 0);
  for (int i = 0; i < 7; ++i) {
    varn::shared_buffer s = segment(i, 100, 360000);
    if (i == 2) s.kind = hls_segment_discontinuous;
    EXPECT_EQ(up.send(s), 0) << i;
  }
  const char* head = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:";
  const char* const versions[] = {
      "0\n#EXT-X-TARGETDURATION:5\n#EXTINF:4,\nindex0.ts\n",
      "0\n#EXT-X-TARGETDURATION:5\n#EXTINF:4,\nindex0.ts\n#EXTINF:4,\nindex1.ts\n",
      // The segment's upload fails...
      "0\n#EXT-X-TARGETDURATION:5\n#EXTINF:4,\nindex0.ts\n#EXTINF:4,\nindex1.ts\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nindex2.ts\n",
      // ...and the next one does not follow on from index1.ts either.
      "0\n#EXT-X-TARGETDURATION:5\n#EXTINF:4,\nindex0.ts\n#EXTINF:4,\nindex1.ts\n"
      "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nindex2.ts\n",
      "1\n#EXT-X-TARGETDURATION:5\n#EXTINF:4,\nindex1.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nindex2.ts\n"
      "#EXTINF:4,\nindex3.ts\n",
      "2\n#EXT-X-TARGETDURATION:5\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nindex2.ts\n#EXTINF:4,\nindex3.ts\n"
      "#EXTINF:4,\nindex4.ts\n",
      "3\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-TARGETDURATION:5\n#EXTINF:4,\nindex3.ts\n#EXTINF:4,\n"
      "index4.ts\n#EXTINF:4,\nindex5.ts\n",
  };
  for (size_t v = 0; v < std::size(versions); ++v)
    EXPECT_EQ(ingest.stored("playlist-" + std::to_string(v) + ".m3u8"), head + std::string(versions[v])) << v;
  EXPECT_EQ(ingest.stored("index2.ts"), text_of(segment(3, 100, 360000)));
}

// The segment time changed from 5 s to 3 s and back: the playlist announces
// the largest target its segments were cut under, so never one below a
// segment it lists, and it moves only as segments cut under another come
// and go.
TEST_F(https_upload, the_playlist_announces_the_largest_target_of_the_segments_it_lists) {
  put_server ingest;
  ASSERT_TRUE(ingest.start(root_, good_));
  https_publisher up;
  ASSERT_EQ(up.open(0, ingest.url("localhost", "/up")), 0);
  const struct {
    int seconds;
    uint32_t target;
  } cut[] = {{5, 6}, {5, 6}, {3, 4}, {3, 4}, {3, 4}, {5, 6}};
  for (size_t i = 0; i < std::size(cut); ++i)
    ASSERT_EQ(up.send(segment(int(i), 100, cut[i].seconds * 90000, cut[i].target)), 0) << i;
  const int announced[] = {6, 6, 6, 6, 4, 6};
  for (size_t v = 0; v < std::size(announced); ++v)
    EXPECT_NE(ingest.stored("playlist-" + std::to_string(v) + ".m3u8")
                  .find("#EXT-X-TARGETDURATION:" + std::to_string(announced[v]) + "\n"),
              std::string::npos)
        << v << ":\n" << ingest.stored("playlist-" + std::to_string(v) + ".m3u8");
}

}  // namespace
