// Stream 0 pushed to real peers on loopback: RTMP into nginx with its RTMP
// module (read back with ffprobe, nginx restarted under the push), and RTSP
// into an ffmpeg listener that decodes it.
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/time_util.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_routing.h"
#include "outputs/publish_threads.h"
#include "outputs/server_sinks.h"
#include "tests/e2e_rtmp/h264_source.h"
#include "tests/publish/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "tests/support/nginx_rtmp.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int width = 320, height = 240, fps = 25;

std::atomic<int> flv_units{0};
void count_flv(int, const uint8_t*, size_t, int, follow_on) { ++flv_units; }


// Reads codec and picture size of the first video stream, "" on failure.
std::string probe_video(const std::string& url, int timeout_s) {
  std::string out;
  int rc = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height", "-of", "csv=p=0", url},
                           out, timeout_s);
  return rc == 0 ? out : "";
}

class push_peers_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_box_ = box_cfg();
    saved_group_ = group_cfg();
    platform::set_clock(nullptr);
    mark_start_time();
    platform::set_clock(&ahead_);  // past the push check's first 30 s
    std::string err;
    loop_ = encode_h264_loop(width, height, fps, 5, 50, err);
    ASSERT_FALSE(loop_.pictures.empty()) << err;
    saved_web_ = *current_http_sinks();
    http_sinks web = saved_web_;
    web.push_flv = count_flv;
    install_http_sinks(web);

    group_config& g = group_cfg();
    g.aenc_codec = 0;
    g.aenc_samplerate = 48000;
    g.aenc_bitrate = 128000;
    g.ai_samplerate = 0;  // no audio input: video only
    stream_config& s = g.streams[0];
    s.venc_codec = 96;
    s.venc_width = width;
    s.venc_height = height;
    s.venc_framerate = fps;
    s.venc_bitrate = 600;
    s.http_flv_enable = 1;
    s.rtmp_publish_enable = 1;
  }
  void TearDown() override {
    stop_feeding();
    muxer_stop();
    install_http_sinks(saved_web_);
    platform::set_clock(nullptr);
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
    host_fixture::TearDown();
  }

  // Frames at their real pace on a thread of their own, as the capture loop would.
  void start_feeding() {
    feeding_ = true;
    feeder_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      uint64_t pts = 900000;
      for (size_t n = 0; feeding_; ++n) {
        for (const auto& f : loop_.pictures[n % loop_.pictures.size()])
          muxer_write_video(0, 96, f.data.data(), f.data.size(), f.kind, pts);
        pts += 90000 / fps;
        next += std::chrono::microseconds(1000000 / fps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop_feeding() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }

  box_config saved_box_;
  group_config saved_group_;
  shifted_clock ahead_{60LL * 1000000};
  h264_loop loop_;
  http_sinks saved_web_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

TEST_F(push_peers_test, rtmp_push_reaches_nginx_and_comes_back_after_a_restart) {
  nginx_rtmp nginx;
  nginx.dir = root_;
  nginx.port = free_tcp_port();
  ASSERT_TRUE(nginx.start()) << nginx.proc.output();
  std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live/s0";
  group_cfg().streams[0].rtmp_publish_uri = url;

  muxer_start();
  start_feeding();
  ASSERT_TRUE(eventually([] { return muxer_get_rtmp_state(0) == 0; }, 15000));
  EXPECT_EQ(probe_video(url, 20), "h264,320,240\n");

  // nginx goes away: the push fails while the FLV output goes on.
  nginx.proc.stop();
  ASSERT_TRUE(eventually([] { return muxer_get_rtmp_state(0) != 0; }, 15000));
  int flv_before = flv_units.load();
  ASSERT_TRUE(eventually([&] { return flv_units.load() > flv_before + 10; }));

  // nginx returns on the same port: the box reconnects by itself.
  ASSERT_TRUE(nginx.start()) << nginx.proc.output();
  ASSERT_TRUE(eventually([] { return muxer_get_rtmp_state(0) == 0; }, 30000));
  EXPECT_EQ(probe_video(url, 20), "h264,320,240\n");
}

TEST_F(push_peers_test, rtsp_push_is_received_and_decoded_by_an_ffmpeg_listener) {
  int port = free_tcp_port();
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/s0";
  group_cfg().streams[0].rtmp_publish_uri = url;
  std::string received = root_ + "/received.mkv";
  std::vector<std::string> listen = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_flags", "listen", "-i",
                                     url, "-frames:v", "50", "-c", "copy", "-y", received};
  child_process listener;
  ASSERT_TRUE(listener.start(listen, {}, root_ + "/listener.out"));
  ASSERT_TRUE(eventually([&] { return tcp_port_answers(port); }, 10000));
  // That connection was the listener's one client: it ends, and it is started
  // again, as after the push check's own probe.
  muxer_start();
  start_feeding();
  bool done = false;
  for (int attempt = 0; attempt < 20 && !done; ++attempt) {
    eventually([&] { return !listener.running(); }, 15000);
    if (listener.running()) break;
    done = !read_whole_file(received).empty();
    if (!done) {
      ASSERT_TRUE(listener.start(listen, {}, root_ + "/listener.out"));
    }
  }
  ASSERT_TRUE(done) << listener.output();
  std::string out;
  ASSERT_EQ(run_and_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", received},
                            out, 30),
            0)
      << out;
  EXPECT_EQ(out, "h264,320,240,50\n");
}

}  // namespace
