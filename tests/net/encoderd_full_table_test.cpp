// encoderd whose whole connection table is held by a few strange addresses,
// silent or idle after one request each and reconnecting whenever one is
// closed: a logged-in operator from another address still gets answers on
// the web and RTSP ports, and a viewer already streaming keeps its stream.
#include "tests/net/encoderd_run.h"
#include "tests/net/small_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Five addresses, each wanting its share of a full table, half of it on
// each port, reconnecting every connection that is closed and sending a
// request (empty: nothing) on each new one.
class table_holders {
 public:
  table_holders(const encoderd_run& box, const std::string& web_request, const std::string& rtsp_request)
      : web_(box.http_port, addresses(), table_size / address_share / 2, {web_request}),
        rtsp_(box.rtsp_port, addresses(), table_size / address_share / 2, {rtsp_request}) {}
  long connects() const { return web_.connects() + rtsp_.connects(); }

 private:
  static std::vector<std::string> addresses() {
    std::vector<std::string> from;
    for (int a = 2; a <= 6; ++a) from.push_back("127.0.0." + std::to_string(a));
    return from;
  }
  crowd web_, rtsp_;
};

bool operator_web_answer(const encoderd_run& box) {
  std::string out;
  run_and_capture({"curl", "-s", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code}", "--interface",
                   operator_address, "--digest", "-u", "owner:s3cret-Pw", box.url("/get_sys")},
                  out, 20);
  return out == "200";
}

// What an RTSP client without a login gets: 1 answered, 0 refused in so many
// words (no place is kept for a client that proves nothing), -1 nothing.
int operator_rtsp_answer(const encoderd_run& box) {
  std::string reply = rtsp_options_reply(loopback_connect_from(operator_address, box.rtsp_port));
  if (reply.rfind("RTSP/1.0 200 OK\r\n", 0) == 0) return 1;
  return reply.rfind("RTSP/1.0 503 Service Unavailable\r\n", 0) == 0 ? 0 : -1;
}

}  // namespace

TEST(encoderd_full_table, strangers_holding_every_place_leave_room_for_the_operator_and_viewers) {
  if (thread_sanitizer_build) GTEST_SKIP() << "not measurable under ThreadSanitizer";
  if (!descriptor_limit_allows()) GTEST_SKIP() << "descriptor limit too low";
  encoderd_run box;
  ASSERT_TRUE(box.start("g0_s0_http_ts_enable:1\nhtml_username:owner\nhtml_password:s3cret-Pw\n", nofile, nofile))
      << box.proc.output();
  box.put_web_file("small.js", "var small = 1;\n");
  std::string body;
  for (int i = 0; i < 40 && (curl_get(box.url("/0.ts"), body, 1) != 200 || body.empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_GT(body.size(), 0u) << "no MPEG-TS from stream 0";

  // A viewer from one of the addresses that will hold the table.
  int viewer = loopback_connect_from("127.0.0.2", box.http_port, true);
  ASSERT_GE(viewer, 0);
  std::string get = "GET /0.ts HTTP/1.1\r\nHost: box\r\n\r\n";
  ASSERT_EQ(::send(viewer, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  std::atomic<size_t> viewed{0};
  std::atomic<bool> viewer_open{true}, stop_viewing{false};
  std::thread watch([&] {
    size_t count = 0;
    while (!stop_viewing && viewer_open) {
      viewer_open = drain(viewer, count);
      viewed = count;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  struct attack {
    const char* what;
    std::string web_request;
    std::string rtsp_request;
  };
  const attack attacks[] = {
      {"silent since accept", "", ""},
      {"one request each, then silent", "GET /small.js HTTP/1.1\r\nHost: box\r\n\r\n",
       "DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"},
  };
  for (const attack& a : attacks) {
    SCOPED_TRACE(a.what);
    {
      table_holders holders(box, a.web_request, a.rtsp_request);
      // The table fills at once; its connections are quiet a moment later.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      size_t viewed_before = viewed;
      int web = 0, rtsp_silent = 0;
      for (int i = 0; i < 10; ++i) {
        web += operator_web_answer(box);
        rtsp_silent += operator_rtsp_answer(box) < 0;
      }
      EXPECT_GE(web, 9);
      // Without the stream login an RTSP client proves nothing: it is let in
      // where an idle stranger can make room, else refused with a 503.
      EXPECT_EQ(rtsp_silent, 0);
      EXPECT_GT(holders.connects(), long(table_size));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_TRUE(viewer_open);
      EXPECT_GT(viewed - viewed_before, 100u * 188u);
    }
    // The holders are gone: their places come free.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop_viewing = true;
  watch.join();
  ::close(viewer);
  EXPECT_TRUE(box.proc.running());
}
