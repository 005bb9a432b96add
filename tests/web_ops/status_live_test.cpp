// A whole box in host mode pushing stream 0 to a real nginx RTMP server: the
// status document shows figures that move (frames, audio, load, memory) and
// the push state as nginx comes and goes.
#include "core/file_util.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace {

// The number inside the first <name>...</name> after from, or -1e9.
double element(const std::string& doc, const std::string& name, size_t from = 0) {
  std::string open = "<" + name + ">";
  size_t at = doc.find(open, from);
  if (at == std::string::npos) return -1e9;
  return std::atof(doc.c_str() + at + open.size());
}

class status_live : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("status-live");
    nginx_.dir = root_;
    nginx_.port = free_tcp_port();
    ASSERT_TRUE(nginx_.start()) << nginx_.proc.output();
    port_ = free_tcp_port();
    ::mkdir((root_ + "/box").c_str(), 0755);
    std::ofstream(root_ + "/box/box.ini")
        << "p_http_port:" << port_ << "\nhttp_port:" << free_tcp_port() << "\nrtsp_port:" << free_tcp_port()
        << "\nhtml_username:admin\nhtml_password:pw\n"
           "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\ng0_s0_venc_prefer_width:640\n"
           "g0_s0_venc_prefer_height:360\ng0_s0_venc_prefer_framerate:30\ng0_s0_venc_gop:30\n"
           "g0_s0_rtmp_publish_enable:1\ng0_s0_rtmp_publish_uri:rtmp://127.0.0.1:"
        << nginx_.port << "/live/s0\n";
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", "0", "-w", "0"}, {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
    ASSERT_TRUE(box_.wait_for_output("bsb_mem = ", 60000)) << box_.output();
  }
  void TearDown() override {
    box_.stop();
    nginx_.proc.stop();
    if (!HasFailure()) remove_box_root(root_);
  }

  std::string status() {
    std::string out;
    run_and_capture({"curl", "-s", "-u", "admin:pw", "--max-time", "10",
                     "http://127.0.0.1:" + std::to_string(port_) + "/get_status"},
                    out, 20);
    return out;
  }
  // Polls the document until the check holds (60 s at most: the box pushes
  // nothing during its first 30 s); the last one.
  std::string status_when(const std::function<bool(const std::string&)>& check) {
    std::string doc;
    for (int i = 0; i < 120; ++i) {
      doc = status();
      if (check(doc)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return doc;
  }

  std::string root_;
  int port_ = 0;
  nginx_rtmp nginx_;
  child_process box_;
};

TEST_F(status_live, figures_move_and_the_push_state_follows_nginx) {
  std::string doc = status_when([](const std::string& d) { return element(d, "rtmp_status") == 0; });
  size_t venc0 = doc.find("<venc id='0'>");
  ASSERT_NE(venc0, std::string::npos) << doc;
  EXPECT_EQ(element(doc, "rtmp_status", venc0), 0) << doc;
  std::string xml = root_ + "/status.xml";
  std::ofstream(xml) << doc;
  std::string lint;
  EXPECT_EQ(run_and_capture({"xmllint", "--noout", xml}, lint), 0) << lint;
  EXPECT_GT(element(doc, "memorytotal"), 0);
  EXPECT_GT(element(doc, "memoryfree"), 0);
  EXPECT_GE(element(doc, "cpuusage"), 0);
  EXPECT_LE(element(doc, "cpuusage"), 100);
  EXPECT_EQ(element(doc, "input_exist"), 1);
  EXPECT_EQ(element(doc, "framerate", venc0), 30);

  // Frames of stream 0 over a span, from the input-interrupt estimate:
  // int_cnt = capture rate x frames / encoded rate.
  double cap_rate = element(doc, "framerate", doc.find("<vi id='0'>"));
  ASSERT_GT(cap_rate, 0) << doc;
  auto t0 = std::chrono::steady_clock::now();
  double ints0 = element(doc, "int_cnt"), audio0 = element(doc, "aitick");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::string later = status();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double frames = (element(later, "int_cnt") - ints0) * 30 / cap_rate;
  EXPECT_GT(frames / seconds, 30 * 0.6) << later;
  EXPECT_LT(frames / seconds, 30 * 1.4) << later;
  EXPECT_GT(element(later, "aitick"), audio0);
  auto runtime = [](const std::string& d) { return d.substr(d.find("<runtime>"), 30); };
  EXPECT_NE(runtime(later), runtime(doc));
  EXPECT_NE(later.find("<stream_speeds>"), std::string::npos);

  // nginx goes away: the push state turns to an error; it comes back: 0.
  nginx_.proc.stop();
  std::string down = status_when([](const std::string& d) {
    size_t v = d.find("<venc id='0'>");
    return v != std::string::npos && element(d, "rtmp_status", v) != 0;
  });
  EXPECT_NE(element(down, "rtmp_status", down.find("<venc id='0'>")), 0) << down;
  ASSERT_TRUE(nginx_.start());
  std::string up = status_when([](const std::string& d) {
    size_t v = d.find("<venc id='0'>");
    return v != std::string::npos && element(d, "rtmp_status", v) == 0;
  });
  EXPECT_EQ(element(up, "rtmp_status", up.find("<venc id='0'>")), 0) << up;
}

}  // namespace
