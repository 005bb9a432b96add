// encoderd with a 64-place table whose anonymous places one address holds
// with keep-alives that each keep many requests in flight and read every
// reply at once: after each request the box has more of theirs to take up,
// so they are nearly always held back for the others' turn or answered. The
// box working for a connection keeps it no place: newcomers from another
// address still play, and the operator's login gets in.
#include "tests/net/encoderd_run.h"
#include "tests/net/in_flight_crowd.h"
#include "tests/net/net_test_util.h"
#include "tests/net/small_table.h"
#include "tests/rtsp/raw_rtsp_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A small H.264 stream: its encoding keeps up on a busy machine.
const char small_stream_ini[] =
    "g0_s0_venc_codec:96\ng0_s0_venc_bitrate:256\ng0_s0_venc_width_height_same_as_input:0\n"
    "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n";

}  // namespace

TEST(encoderd_requests_in_flight, a_client_keeping_the_box_busy_still_gives_way_to_a_newcomer) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(start_box(box, small_stream_ini)) << box.proc.output();
  const connection_caps caps = connection_caps_for(uint64_t(nofile));
  struct shape {
    const char* what;
    bool rtsp;
    int depth;
    std::string request;
    std::string reply_start;
  };
  const shape shapes[] = {
      {"keep-alives with 32 GETs in flight", false, 32, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 "},
      {"RTSP connections with 64 OPTIONS in flight", true, 64, "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n",
       "RTSP/1.0 "},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.what);
    const int port = s.rtsp ? box.rtsp_port : box.http_port;
    in_flight_crowd held(port, "127.0.0.2", caps.anonymous(), s.depth, s.request, s.reply_start);
    // Every one of them is in and answered; one more from there is turned
    // away, and the box's report of it shows the address holds every
    // anonymous place.
    ASSERT_TRUE(box.proc.wait_for([&] { return held.answered() == caps.anonymous(); }, 30))
        << held.answered() << " answered";
    const size_t from = box.proc.output().size();
    int probe = loopback_connect_from("127.0.0.2", port);
    ASSERT_GE(probe, 0);
    write_all(probe, s.request);
    wait_peer_closed(probe, 5000);
    ::close(probe);
    const table_wait filled = wait_for_table(box, from, every_anonymous_place_from("127.0.0.2"));
    ASSERT_TRUE(filled.found) << filled.seen;
    // They keep the box busy all along.
    const long replies_before = held.replies();

    int web = 0, rtsp = 0, logins = 0;
    for (int i = 0; i < 5; ++i) {
      web += web_newcomer_plays(box);
      rtsp += rtsp_newcomer_describe(box) == "RTSP/1.0 200 OK";
      logins += operator_answer(box) == 200;
    }
    // The figures, for a run's XML report.
    const std::string row = s.rtsp ? "rtsp_crowd_" : "web_crowd_";
    ::testing::Test::RecordProperty(row + "web_newcomers_in_of_5", web);
    ::testing::Test::RecordProperty(row + "rtsp_newcomers_in_of_5", rtsp);
    EXPECT_GE(web, 4);
    EXPECT_GE(rtsp, 4);
    EXPECT_EQ(logins, 5);
    EXPECT_GT(held.replies() - replies_before, 1000);
    if (HasFailure()) ADD_FAILURE() << "the box's reports:\n" << filled.seen;
  }
  EXPECT_TRUE(box.proc.running());
}
