// Stream 0's MPEG-TS through the output manager and the paced UDP sender, read
// by ffprobe and ffmpeg: unicast to 127.0.0.1 with a fixed mux rate, and to a
// multicast group inside a private network namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "capture/frame_sinks.h"
#include "core/config/config.h"
#include "core/file_util.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_params.h"
#include "outputs/muxer_routing.h"
#include "outputs/publish/udp_sender.h"
#include "outputs/publish/udp_sender_streams.h"
#include "outputs/server_sinks.h"
#include "tests/outputs/test_frames.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"
#include "tests/udp_srt/udp_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// Set in the copy of this program that runs inside the private namespace.
const char inside_netns_env[] = "ENCODERD_UDP_TEST_IN_NETNS";

class ts_over_udp : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_ = sinks();
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    box_config& b = box_cfg();
    b.ts_once = 7;
    b.rtp_multicast = 0;
    b.udp_ttl = 1;
    b.udp_sock_buf_size = 1 << 20;
    group_config& g = group_cfg();
    g.aenc_codec = 0;
    g.aenc_samplerate = 48000;
    g.aenc_bitrate = 64000;
    g.ai_samplerate = 0;  // video only
    stream_config& s = g.streams[0];
    s.venc_codec = video_codec_h264;
    s.venc_width = 320;
    s.venc_height = 240;
    s.venc_framerate = 30;
    s.venc_bitrate = 300;
    s.ts_video_pid = 0x101;
    s.ts_audio_pid = 0x102;
    s.venc_ts_pmt_start_pid = 0x1000;
    s.venc_ts_start_pid = 0x100;
    s.venc_ts_service_id = 7;
    s.venc_ts_transport_stream_id = 1;
    s.venc_ts_original_network_id = 1;
    s.venc_ts_service_name = "Hall camera";
    s.venc_ts_service_provider = "Varn";
    s.http_ts_enable = 1;
    s.multicast_enable = 1;
  }
  void TearDown() override {
    sinks() = saved_;
    install_server_sinks(server_sinks{});
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    host_fixture::TearDown();
  }

  // One cycle: seconds of pictures at 30 fps handed over at once; the sender
  // paces them out. Returns when its queue has drained.
  void run_cycle(int seconds) {
    reset_flv_splitters();
    reset_fmp4_splitters();
    reset_hls_segment_buffers();
    muxer_start();
    for (const auto& f : make_h264_frames(320, 240, 30, 15, 30 * seconds, 900000))
      muxer_write_video(0, video_codec_h264, f.data.data(), f.data.size(), f.kind, f.pts);
    for (int i = 0; i < 3000 && stream_udp_sender(0).queued() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    muxer_stop();
  }

  std::string save(const std::string& name, const bytes& data) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
    return path;
  }

  frame_sinks saved_;
};

void expect_programme(const std::string& probe) {
  EXPECT_NE(probe.find("program.0.program_id=7\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("program.0.pmt_pid=4096\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("program.0.pcr_pid=257\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("tags.service_name=\"Hall camera\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("tags.service_provider=\"Varn\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("stream.0.codec_name=\"h264\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("stream.0.id=\"0x101\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("stream.0.width=320"), std::string::npos) << probe;
}

const std::vector<std::string> probe_programme = {"-v", "error", "-show_programs", "-show_entries",
                                                  "program=program_id,pmt_pid,pcr_pid:program_tags:"
                                                  "stream=id,codec_name,width",
                                                  "-of", "flat"};

TEST_F(ts_over_udp, unicast_stream_plays_without_continuity_errors_at_the_mux_rate) {
  if (getenv(inside_netns_env)) GTEST_SKIP() << "runs outside the private namespace";
  udp_receiver rx;
  stream_config& s = group_cfg().streams[0];
  s.multicast_ip = "127.0.0.1";
  s.multicast_port = uint32_t(rx.port);
  s.venc_ts_muxrate = 3000;  // kbit/s

  struct arrival {
    int64_t us;
    size_t size;
  };
  std::vector<arrival> arrivals;
  bytes stream;
  std::atomic<bool> listening{true};
  std::thread receiver([&] {
    while (listening) {
      int64_t at = 0;
      bytes d = rx.receive(100, &at);
      if (d.empty()) continue;
      arrivals.push_back({at, d.size()});
      stream.insert(stream.end(), d.begin(), d.end());
    }
  });
  run_cycle(4);
  listening = false;
  receiver.join();

  ASSERT_GT(arrivals.size(), 100u);
  size_t whole = 0;
  for (const arrival& a : arrivals) {
    EXPECT_LE(a.size, 1316u);
    EXPECT_EQ(a.size % 188, 0u);
    whole += a.size == 1316;
  }
  EXPECT_GT(whole, arrivals.size() / 2);

  // Bytes after the first datagram over the time since it arrived.
  size_t after_first = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) after_first += arrivals[i].size;
  double seconds = double(arrivals.back().us - arrivals.front().us) / 1e6;
  ASSERT_GT(seconds, 2.0);
  double bits_per_second = double(after_first) * 8 / seconds;
  int64_t longest_gap = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) longest_gap = std::max(longest_gap, arrivals[i].us - arrivals[i - 1].us);
  RecordProperty("measured_bits_per_second", std::to_string(int64_t(bits_per_second)));
  EXPECT_NEAR(bits_per_second, 3000000.0, 30000.0) << arrivals.size() << " datagrams in " << seconds << " s, longest gap " << longest_gap << " µs";

  std::string path = save("udp.ts", stream);
  std::vector<std::string> argv = {"ffprobe"};
  argv.insert(argv.end(), probe_programme.begin(), probe_programme.end());
  argv.push_back(path);
  std::string probe;
  ASSERT_EQ(run_and_capture(argv, probe, 30), 0) << probe;
  expect_programme(probe);

  std::string decode;
  ASSERT_EQ(run_and_capture({"ffmpeg", "-nostdin", "-v", "debug", "-i", path, "-f", "null", "-"}, decode, 60), 0)
      << decode.substr(decode.size() > 3000 ? decode.size() - 3000 : 0);
  EXPECT_EQ(decode.find("Continuity check failed"), std::string::npos);
  EXPECT_EQ(decode.find("corrupt"), std::string::npos);
  EXPECT_EQ(decode.find("CRC mismatch"), std::string::npos);
}

// Inside the namespace: ffprobe joins the group and reads the programme.
TEST_F(ts_over_udp, multicast_group_is_received_by_ffprobe_inside_the_namespace) {
  if (!getenv(inside_netns_env)) GTEST_SKIP() << "started by the outer test inside a private network namespace";
  const int port = 23456;
  stream_config& s = group_cfg().streams[0];
  s.multicast_ip = "239.9.8.7";
  s.multicast_port = port;

 std::vector<std::string> argv = {"ffprobe", "-analyzeduration", "1000000"};
  argv.insert(argv.end(), probe_programme.begin(), probe_programme.end());
  argv[4] = "info";
  argv.push_back("udp://239.9.8.7:" + std::to_string(port) + "?timeout=10000000");
  child_process probe;
  ASSERT_TRUE(probe.start(argv, {}, root_ + "/probe.txt"));
  // ffprobe has bound the group's port.
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X ", port);
  bool bound = false;
  for (int i = 0; i < 200 && !bound; ++i) {
    bound = read_whole_file("/proc/net/udp").find(hex) != std::string::npos;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(bound) << probe.output();
  run_cycle(3);
  for (int i = 0; i < 400 && probe.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(probe.running());
  expect_programme(probe.output());
  if (HasFailure()) ADD_FAILURE() << probe.output();
}

TEST(ts_over_udp_netns, multicast_run_in_a_private_network_namespace) {
  if (getenv(inside_netns_env)) GTEST_SKIP() << "already inside";
  std::string check;
  if (run_and_capture({"unshare", "-rn", "true"}, check, 10) != 0)
    GTEST_SKIP() << "unshare -rn is not permitted here: " << check;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string script = std::string("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo && ") +
                       inside_netns_env + "=1 exec '" + self +
                       "' --gtest_filter=ts_over_udp.multicast_group_is_received_by_ffprobe_inside_the_namespace";
  std::string out;
  int status = run_and_capture({"unshare", "-rn", "sh", "-c", script}, out, 60);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace
