// Push-target check: which URLs are probed where, and when the answer is no
// without a probe.
#include "core/config/config.h"
#include "core/time_util.h"
#include "outputs/publish/push_check.h"
#include "tests/publish/test_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

namespace {

TEST(push_target, host_and_port_from_the_url) {
  struct row {
    const char* url;
    bool ok;
    const char* host;
    long port;
  };
  const row rows[] = {
      {"rtmp://live.example.com/app/key", true, "live.example.com", 1935},
      {"rtmp://user:secret@10.1.2.3:1936/live/s", true, "10.1.2.3", 1936},
      {"rtmps://push.example.com/app", true, "push.example.com", 443},
      {"rtmpt://push.example.com/app", true, "push.example.com", 80},
      {"rtsp://192.168.1.9/stream", true, "192.168.1.9", 554},
      {"RTMP://Upper.Example:1940/App", true, "Upper.Example", 1940},
      {"RtSp://mixed.example/s", true, "mixed.example", 554},
      {"rtmp://host.example:abc/live", true, "host.example", 0},
      {"rtmp://host.example:/live", true, "host.example", 1935},
      {"rtmp://host.example", true, "host.example", 1935},
      {"rtmp://[::1]:1935/live", true, "[", 0},  // cut at the first ':'
      {"http://host.example/live", false, "", 0},
      {"", false, "", 0},
      {"rtmp:///live", false, "", 0},
      {"rtmp://user@/live", false, "", 0},
      {"rtmp://:1935/live", false, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    push_target t;
    EXPECT_EQ(parse_push_target(r.url, t), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(t.host, r.host);
    EXPECT_EQ(t.port, r.port);
  }
}

bool g4_up = false;
bool g4_state() { return g4_up; }
std::string eth0_address() { return "127.0.0.1"; }

class push_check_test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = box_cfg();
    platform::set_clock(nullptr);
    mark_start_time();
    platform::set_clock(&ahead_);  // 60 s of uptime
    set_push_check_hooks({g4_state, eth0_address});
  }
  void TearDown() override {
    set_push_check_hooks({});
    platform::set_clock(nullptr);
    box_cfg() = saved_;
  }
  std::string url(const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/live/s";
  }
  box_config saved_;
  shifted_clock ahead_{60LL * 1000000};
  loopback_listener server_;
};

TEST_F(push_check_test, a_listening_server_is_reachable_and_a_closed_port_is_not) {
  ASSERT_NE(server_.port, 0);
  EXPECT_TRUE(check_push_url(url("rtmp", server_.port).c_str()));
  EXPECT_TRUE(check_push_url(url("RTSP", server_.port).c_str()));
  int unused = free_tcp_port();
  EXPECT_FALSE(check_push_url(url("rtmp", unused).c_str()));
  EXPECT_FALSE(check_push_url("rtmp://127.0.0.1:99999/live"));
  EXPECT_FALSE(check_push_url(nullptr));
}

TEST_F(push_check_test, the_first_30_seconds_answer_no) {
  shifted_clock early(10LL * 1000000);
  platform::set_clock(&early);
  EXPECT_FALSE(check_push_url(url("rtmp", server_.port).c_str()));
}

TEST_F(push_check_test, an_enabled_4g_modem_that_is_not_connected_answers_no) {
  box_cfg().g4_dev_exist = 1;
  box_cfg().g4_enable = 1;
  g4_up = false;
  EXPECT_FALSE(check_push_url(url("rtmp", server_.port).c_str()));
  g4_up = true;
  EXPECT_TRUE(check_push_url(url("rtmp", server_.port).c_str()));
  box_cfg().g4_enable = 0;
  g4_up = false;
  EXPECT_TRUE(check_push_url(url("rtmp", server_.port).c_str()));
}

TEST_F(push_check_test, the_box_s_own_rtsp_server_is_never_a_push_target) {
  // The wired address with the RTSP port is refused even though it answers;
  // the same address on another port is probed.
  box_cfg().rtsp_port = uint32_t(server_.port);
  EXPECT_FALSE(check_push_url(url("rtsp", server_.port).c_str()));
  EXPECT_FALSE(check_push_url("rtsp://127.0.0.1/live"));
  box_cfg().rtsp_port = 8554;
  EXPECT_TRUE(check_push_url(url("rtsp", server_.port).c_str()));
}

}  // namespace
