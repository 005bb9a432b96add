// A whole host-mode run: the timer thread keeps the relay client and the
// serial bridge running (journaled, never started), lights the video LED once
// the input is seen, and rotates the panel's pages; the emulated board's
// control socket shows the screens as a person would ask for them, and
// oled_png turns the running box's screen file into a picture.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

class panel_run : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("panel-run"); }
  void TearDown() override {
    if (!HasFailure()) remove_box_root(root_);
  }
  std::string control(const std::string& line) const { return emu_socket_request(root_, line); }
  // Polls until the predicate holds (the limit only ends a run that went wrong).
  template <class F>
  bool wait_for(F ok, int seconds = 40) const {
    for (int i = 0; i < seconds * 10; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool log_has(const std::string& text) const {
    return read_whole_file(root_ + "/commands.log").find(text) != std::string::npos;
  }
  std::string root_;
};

TEST_F(panel_run, timer_drives_panel_leds_and_daemons) {
  ::mkdir((root_ + "/box").c_str(), 0755);
  ::mkdir((root_ + "/tmp").c_str(), 0755);
  std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << free_tcp_port() << "\nhttp_port:" << free_tcp_port()
                                        << "\nrtsp_port:" << free_tcp_port() << "\nhttps_port:" << free_tcp_port()
                                        << "\nfrp_enable:1\nfrp_server_addr:relay.example.net\nfrp_server_port:7000\n"
                                           "frp_remote_port:6001\nfrp_token:tok-4711\n"
                                           "remserial_server_mode:1\nremserial_tcp_port:5150\nremserial_baudrate:9600\n"
                                           "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\n"
                                           "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n";
  std::ofstream(root_ + "/tmp/frpc.txt") << "[common]\nserver_addr = %%frp_server_addr%%\nserver_port = "
                                            "%%frp_server_port%%\ntoken = %%frp_token%%\nremote_port = "
                                            "%%frp_remote_port%%\n";
  child_process box;
  ASSERT_TRUE(box.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-s", std::to_string(free_tcp_port()),
                         "-w", "0"},
                        {"ENCODERD_ROOT=" + root_}, root_ + ".out"));

  // The small display shows the wired address from start-up on.
  EXPECT_TRUE(wait_for([&] { return control("oled 12832") == "ok oled12832= LOCAL IP:| 192.168.1.168"; }))
      << control("oled 12832") << box.output();
  // The large one rotates: the input page and the wired page both come round.
  EXPECT_TRUE(wait_for([&] { return control("oled 12864").find("Video Online|") != std::string::npos; }))
      << control("oled 12864");
  EXPECT_TRUE(wait_for([&] {
    return control("oled 12864") == "ok oled12864=Static LAN|192.168.1.168|255.255.255.0|192.168.1.1";
  })) << control("oled 12864");
  // Board variant 1 (no variant line): the video LED is line 48, lit at 0.
  EXPECT_EQ(control("gpio 48"), "ok gpio 48 output 0");

  // The relay client and the bridge: found not running, started again.
  EXPECT_TRUE(wait_for([&] { return log_has("/tmp/frpc -c /tmp/frpc.ini &\n"); })) << box.output();
  EXPECT_TRUE(log_has("ps | grep 'frpc' | grep -v 'grep'\nkillall frpc\n"));
  EXPECT_TRUE(wait_for([&] { return log_has("./remserial -p 5150 -s \"9600 raw\" /dev/ttyS2 &\n"); }));
  EXPECT_EQ(read_whole_file(root_ + "/tmp/frpc.ini"),
            "[common]\nserver_addr = relay.example.net\nserver_port = 7000\ntoken = tok-4711\nremote_port = 6001\n");
  EXPECT_EQ(box.output().find("tok-4711"), std::string::npos) << "the relay token is never logged";

  // The running box's screen as a picture.
  std::string bin = ENCODERD_BINARY;
  std::string out, png = root_ + "/panel.png";
  ASSERT_EQ(run_and_capture({bin.substr(0, bin.rfind('/') + 1) + "oled_png", root_ + "/dev/oled12832", png}, out), 0)
      << out;
  std::string raw;
  EXPECT_EQ(run_and_capture({"ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "gray", "-"}, raw), 0);
  EXPECT_EQ(raw.size(), size_t(512) * 128);
  EXPECT_NE(raw.find_first_not_of('\0'), std::string::npos) << "the address is drawn";
}

}  // namespace
