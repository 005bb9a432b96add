// encoderd with a 64-place table whose anonymous places one address holds
// with connections that always have something unfinished: heads chained one
// behind the other, heads dribbled a byte a second and opened again as soon
// as the box ends them, RTSP requests chained likewise, and pipelined HLS
// segments whose replies are read at a trickle. None of that is work the box
// does itself: newcomers from another address still play, and the operator's
// login gets in.
#include "tests/net/encoderd_run.h"
#include "tests/net/net_test_util.h"
#include "tests/net/small_table.h"
#include "tests/rtsp/raw_rtsp_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The first segment the playlist lists, or empty.
std::string first_segment(const encoderd_run& box) {
  for (int i = 0; i < 40; ++i) {
    std::string playlist;
    if (curl_get(box.url("/0.m3u8"), playlist, 2) == 200) {
      for (size_t at = 0; at < playlist.size();) {
        size_t end = playlist.find('\n', at);
        std::string line = playlist.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') return line[0] == '/' ? line : "/" + line;
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    usleep(250 * 1000);
  }
  return "";
}

}  // namespace

TEST(encoderd_drawn_out_requests, what_a_client_leaves_unfinished_keeps_no_place_from_a_newcomer) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box, "g0_s0_venc_codec:96\ng0_s0_http_hls_enable:1\nhls_splitter_time:2\n")) << box.proc.output();
  const std::string segment = first_segment(box);
  ASSERT_FALSE(segment.empty()) << box.proc.output();
  std::string pipeline;
  for (int i = 0; i < 16; ++i) pipeline += "GET " + segment + " HTTP/1.1\r\nHost: a\r\n\r\n";

  const std::string web_next = "GET /x HTTP/1.1\r\n";
  const std::string rtsp_next = "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\n";
  // A header line every half second; every 8 s the head ends and the next
  // begins in the same write.
  auto chained = [](std::string ending) {
    return [ending](int tick) { return tick % 16 == 0 ? ending : std::string("X-Pad: a\r\n"); };
  };
  struct shape {
    const char* what;
    bool rtsp;
    crowd_shape how;
  };
  shape shapes[] = {
      {"keep-alives chaining heads", false, {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n" + web_next}},
      {"RTSP connections chaining OPTIONS", true, {rtsp_next + "CSeq: 1\r\n\r\n" + rtsp_next}},
      {"heads dribbled a byte a second, opened again once ended", false, {"GET /x HTTP/1.1\r\nHost: a\r\n\r\nG"}},
      {"pipelined HLS segments read at 50 kB/s", false, {pipeline}},
  };
  shapes[0].how.on_tick = chained("Host: a\r\n\r\n" + web_next);
  shapes[1].how.on_tick = chained("CSeq: 2\r\n\r\n" + rtsp_next);
  shapes[2].how.on_tick = [](int tick) { return tick % 2 == 0 ? std::string("x") : std::string(); };
  shapes[3].how.read_per_tick = 25000;
  shapes[3].how.receive_buffer = 32768;
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.what);
    const size_t from = box.proc.output().size();
    crowd held(s.rtsp ? box.rtsp_port : box.http_port, {"127.0.0.2"}, table_size + 8, s.how);
    // Nobody else: the address holds every anonymous place.
    const table_wait filled = wait_for_table(box, from, every_anonymous_place_from("127.0.0.2"));
    ASSERT_TRUE(filled.found) << filled.seen;

    int web = 0, rtsp = 0, logins = 0;
    for (int i = 0; i < 5; ++i) {
      web += web_newcomer_plays(box);
      rtsp += rtsp_newcomer_describe(box) == "RTSP/1.0 200 OK";
      logins += operator_answer(box) == 200;
    }
    EXPECT_GE(web, 4);
    EXPECT_GE(rtsp, 4);
    EXPECT_EQ(logins, 5);
    if (HasFailure()) ADD_FAILURE() << "the box's reports:\n" << filled.seen;
  }
  EXPECT_TRUE(box.proc.running());
}
