// encoderd in host mode with real peers: the emulated input loses its signal
// and gets it back, changes its format, a box whose web server cannot listen
// ends, and the watchdog and clock step are driven through run/emu.sock.
#include "tests/signal/whole_box.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::steady_clock;

constexpr int thumb_w = 64, thumb_h = 36;
using thumb = std::vector<uint8_t>;

// The first key picture a player decodes, as a 64x36 grey thumbnail; empty
// when none could be decoded.
thumb grab(const std::string& url) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "quiet", "-analyzeduration", "1000000"};
  if (url.rfind("rtsp:", 0) == 0) argv.insert(argv.end(), {"-rtsp_transport", "tcp"});
  argv.insert(argv.end(), {"-skip_frame", "nokey", "-i", url, "-frames:v", "1", "-vf",
                           "scale=64:36:flags=area", "-pix_fmt", "gray", "-f", "rawvideo", "-"});
  std::string out;
  if (run_and_capture(argv, out, 20) != 0 || out.size() != size_t(thumb_w * thumb_h)) return {};
  return thumb(out.begin(), out.end());
}

double distance(const thumb& a, const thumb& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

// The no-signal pictures the converter left in the working directory, as
// thumbnails of their luma planes.
std::vector<thumb> no_signal_pictures(const std::string& root) {
  std::vector<thumb> pictures;
  const int w = 1920, h = 1080;
  for (int i = 1; i <= 3; ++i) {
    std::ifstream in(root + "/1080p_" + std::to_string(i) + ".nv16", std::ios::binary);
    std::vector<uint8_t> luma(size_t(w) * h);
    if (!in.read(reinterpret_cast<char*>(luma.data()), std::streamsize(luma.size()))) continue;
    thumb t(size_t(thumb_w) * thumb_h);
    for (int ty = 0; ty < thumb_h; ++ty)
      for (int tx = 0; tx < thumb_w; ++tx) {
        unsigned sum = 0;
        for (int y = ty * 30; y < ty * 30 + 30; ++y)
          for (int x = tx * 30; x < tx * 30 + 30; ++x) sum += luma[size_t(y) * w + x];
        t[size_t(ty) * thumb_w + tx] = uint8_t(sum / 900);
      }
    pictures.push_back(t);
  }
  return pictures;
}

double nearest(const thumb& frame, const std::vector<thumb>& pictures) {
  double best = 1e9;
  for (const auto& p : pictures) best = std::min(best, distance(frame, p));
  return best;
}

// Probes a stream's video size: "WxH", or "" when nothing answers.
std::string video_size(const std::string& url) {
  std::string out;
  run_and_capture({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                   "-of", "csv=p=0:s=x", url},
                  out, 20);
  // Programs list their streams too: the first line is enough.
  return out.substr(0, out.find('\n'));
}

class signal_e2e : public whole_box_suite {
 protected:
  static void SetUpTestSuite() {
    rtsp_ = free_tcp_port();
    // A small input to start from, plugged in before the box starts and
    // matching the stored input settings. Stream 0 at a fixed size on RTSP
    // and HTTP-TS; stream 1 follows the input.
    start_box("signal-e2e", "640 360 30 p hdmi 1 48000",
              std::string(small_h264_stream0_ini) +
              "g0_s0_http_ts_enable:1\n"
              "g0_s0_rtsp_enable:1\n"
              "g0_s1_venc_codec:96\n"
              "g0_s1_venc_width_height_same_as_input:1\n"
              "g0_s1_venc_gop:15\n"
              "g0_s1_http_ts_enable:1\n",
              rtsp_);
  }
  static void TearDownTestSuite() { stop_box(); }

  static std::string http(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  static std::string rtsp(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + path; }

  // Grabs from url until pred holds for a frame or the time is up; the last
  // frame grabbed.
  template <class Pred>
  static thumb wait_for_frame(const std::string& url, Pred pred, int seconds = 60) {
    auto until = steady_clock::now() + std::chrono::seconds(seconds);
    thumb t;
    while (steady_clock::now() < until) {
      t = grab(url);
      if (!t.empty() && pred(t)) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return t;
  }

  static int rtsp_;
};
int signal_e2e::rtsp_ = 0;

TEST_F(signal_e2e, signal_loss_sends_the_no_signal_picture_everywhere_and_its_return_brings_live_video_back) {
  // Start-up encodes the no-signal picture for a moment, so its files exist.
  std::vector<thumb> pictures = no_signal_pictures(root_);
  ASSERT_EQ(pictures.size(), 3u);
  const double same = 20, different = 35;
  auto is_no_signal = [&](const thumb& t) { return nearest(t, pictures) < same; };
  auto is_live = [&](const thumb& t) { return nearest(t, pictures) > different; };

  for (const std::string& url : {http("/0.ts"), rtsp("/0")}) {
    thumb live = wait_for_frame(url, is_live);
    EXPECT_GT(nearest(live, pictures), different) << url << ": live video expected";
  }

  ASSERT_EQ(emu_socket_request(root_, "signal 0"), "ok signal lost");
  for (const std::string& url : {http("/0.ts"), rtsp("/0")}) {
    thumb off = wait_for_frame(url, is_no_signal);
    EXPECT_LT(nearest(off, pictures), same) << url << ": the no-signal picture expected";
  }
  // Stays there: nothing of the live picture leaks in while the input is lost.
  for (int i = 0; i < 3; ++i) {
    thumb t = grab(http("/0.ts"));
    ASSERT_FALSE(t.empty());
    EXPECT_LT(nearest(t, pictures), same);
  }

  ASSERT_EQ(emu_socket_request(root_, "signal 1"), "ok signal present");
  for (const std::string& url : {http("/0.ts"), rtsp("/0")}) {
    thumb back = wait_for_frame(url, is_live);
    EXPECT_GT(nearest(back, pictures), different) << url << ": live video expected again";
  }
}

TEST_F(signal_e2e, an_input_format_change_restarts_the_cycle_at_the_new_size) {
  auto until = steady_clock::now() + std::chrono::seconds(60);
  std::string size;
  while (steady_clock::now() < until && (size = video_size(http("/1.ts"))) != "640x360")
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(size, "640x360");
  ASSERT_EQ(emu_socket_request(root_, "input 1280x720p@30"), "ok input 1280x720p@30 hdmi signal");
  until = steady_clock::now() + std::chrono::seconds(60);
  while (steady_clock::now() < until && (size = video_size(http("/1.ts"))) != "1280x720")
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(size, "1280x720");
  EXPECT_EQ(video_size(http("/0.ts")), "640x360") << "a stream of its own size keeps it";
  EXPECT_TRUE(proc_->wait_for_output("restart streams", 1000));
  ASSERT_EQ(emu_socket_request(root_, "input 640x360p@30"), "ok input 640x360p@30 hdmi signal");
}

TEST_F(signal_e2e, the_board_journals_the_image_tuning_start) {
  std::ifstream board(root_ + "/run/emu.log");
  std::string events((std::istreambuf_iterator<char>(board)), std::istreambuf_iterator<char>());
  EXPECT_EQ(events.rfind("create_img_flow\n", 0), 0u) << events;  // first, before the configuration
  EXPECT_TRUE(proc_->wait_for_output("create_img_flow OK", 1000));
}

TEST_F(signal_e2e, the_watchdog_is_fed_and_a_clock_step_starts_a_new_cycle) {
  std::string w = emu_socket_request(root_, "watchdog");
  EXPECT_NE(w.find("open=1 timeout=30"), std::string::npos) << w;
  EXPECT_NE(w.find("expired=0"), std::string::npos) << w;
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  std::string later = emu_socket_request(root_, "watchdog");
  auto feeds = [](const std::string& r) { return std::atoll(r.c_str() + r.find("feeds=") + 6); };
  EXPECT_GE(feeds(later), feeds(w) + 1) << later;

  EXPECT_EQ(emu_socket_request(root_, "clock step 7200"), "ok clock stepped by 7200 s");
  EXPECT_TRUE(proc_->wait_for_output("check_sys_run_time", 15000));
  EXPECT_EQ(emu_socket_request(root_, "clock step -7200"), "ok clock stepped by -7200 s");
}

// A web port already taken makes start-up ask for the board's reboot (the
// commands are the board's), but on a PC the box would come back beside the
// same program holding the port: it says so once and ends instead of
// restarting for ever.
TEST(reboot_e2e, a_server_that_cannot_listen_ends_the_box_on_a_pc_instead_of_restarting_it) {
  std::string root = make_temp_dir("reboot-e2e");
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::mkdir((root + "/box").c_str(), 0755);
  std::ofstream(root + "/box/box.ini") << "p_http_port:" << port << "\nhttp_port:0\n"
                                       << "rtsp_port:" << free_tcp_port() << "\n";
  child_process p;
  ASSERT_TRUE(p.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-w", "0"},
                      {"ENCODERD_ROOT=" + root}, root + ".out"));
  const bool ended = p.wait_for([&] { return !p.running(); }, 60);
  ::close(blocker);
  ASSERT_TRUE(ended) << "still running a minute after its web server failed\n" << p.output();
  EXPECT_TRUE(WIFEXITED(p.end_status) && WEXITSTATUS(p.end_status) == 1) << p.end_status << "\n" << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("port " + std::to_string(port) + " could not be opened"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "the servers could not start"), 1u) << out;
  EXPECT_NE(out.find("every thread has ended"), std::string::npos) << out;
  // Journaled, never run: the reboot commands and the board's own account,
  // which never brought the box back.
  std::ifstream commands(root + "/commands.log");
  std::string all((std::istreambuf_iterator<char>(commands)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("sync\nls /\nreboot -d 2 &\nreboot -f -d 60 &\n"), std::string::npos) << all;
  std::ifstream board(root + "/run/emu.log");
  std::string events((std::istreambuf_iterator<char>(board)), std::istreambuf_iterator<char>());
  EXPECT_NE(events.find("reboot in 2 s"), std::string::npos) << events;
  EXPECT_EQ(events.find("box comes back"), std::string::npos) << events;
  EXPECT_EQ(count_of(events, "create_img_flow"), 1u) << events;
  if (!::testing::Test::HasFailure()) remove_box_root(root);
}

}  // namespace
