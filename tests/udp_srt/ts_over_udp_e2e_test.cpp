// Stream 0's MPEG-TS through the output manager and the paced UDP sender, read
// by ffprobe and ffmpeg: unicast to 127.0.0.1 with a fixed mux rate, and to a
// multicast group inside a private network namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/file_util.h"
#include "tests/support/process.h"
#include "tests/udp_srt/stream0_fixture.h"
#include "tests/udp_srt/udp_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// Set in the copy of this program that runs inside the private namespace.
const char inside_netns_env[] = "ENCODERD_UDP_TEST_IN_NETNS";

class ts_over_udp : public stream0_outputs {
 protected:
  void SetUp() override {
    stream0_outputs::SetUp();
    group_cfg().streams[0].multicast_enable = 1;
  }
};

TEST_F(ts_over_udp, unicast_stream_plays_without_continuity_errors_at_the_mux_rate) {
  if (getenv(inside_netns_env)) GTEST_SKIP() << "runs outside the private namespace";
  udp_receiver rx;
  stream_config& s = group_cfg().streams[0];
  s.multicast_ip = "127.0.0.1";
  s.multicast_port = uint32_t(rx.port);
  s.venc_ts_muxrate = 3000;  // kbit/s

  struct arrival {
    int64_t us;  // kernel arrival time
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
  run_cycle(4, false);  // the sender paces four seconds of pictures handed over at once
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
  EXPECT_NEAR(bits_per_second, 3000000.0, 30000.0)
      << arrivals.size() << " datagrams in " << seconds << " s, longest gap " << longest_gap << " µs";

  std::string path = save("udp.ts", stream);
  expect_programme(probe(path));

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

  std::string probed;
  std::thread prober([&] {
    probed = probe("udp://239.9.8.7:" + std::to_string(port) + "?timeout=10000000", {"-analyzeduration", "1000000"});
  });
  // ffprobe has bound the group's port.
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X ", port);
  bool bound = false;
  for (int i = 0; i < 200 && !bound; ++i) {
    bound = read_whole_file("/proc/net/udp").find(hex) != std::string::npos;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(bound);
  run_cycle(3, false);
  prober.join();
  expect_programme(probed);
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
