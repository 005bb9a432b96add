// Stream 0's MPEG-TS through the output manager and the paced UDP sender, read
// by ffprobe and ffmpeg: unicast to 127.0.0.1 with a fixed mux rate, and to a
// multicast group inside a private network namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "core/file_util.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_manager.h"
#include "outputs/muxer_output_router.h"
#include "outputs/publish/udp_sender.h"
#include "outputs/publish/udp_sender_streams.h"
#include "tests/support/private_netns.h"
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
  s.venc_ts_tdt_enable = 1;  // time-and-date table without a shift
  setenv("TZ", "UTC", 1);
  tzset();
  time_t started = time(nullptr);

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
  // Four seconds of pictures handed over at once; closing the output queues
  // its last bytes too, which the sender paces out before the cycle ends.
  reset_flv_splitters();
  reset_fmp4_splitters();
  reset_hls_segment_buffers();
  muxer_start();
  feed(4, false);
  get_muxer_manager().slot(0, slot_ts).close();
  for (int i = 0; i < 3000 && stream_udp_sender(0).queued() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  listening = false;
  receiver.join();
  muxer_stop();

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
  // Never faster than the mux rate. How close it comes from below depends on
  // how promptly a shared machine wakes the pacing thread; the pacer's tests
  // show the exact rate on a simulated clock and bench/ measures it here.
  EXPECT_LE(bits_per_second, 3000000.0 * 1.01)
      << arrivals.size() << " datagrams in " << seconds << " s, longest gap " << longest_gap << " µs";

  // The time-and-date table on PID 0x14: today's date and a time of the run.
  int tables = 0;
  for (size_t p = 0; p + 188 <= stream.size(); p += 188) {
    const uint8_t* pkt = &stream[p];
    if (((pkt[1] & 0x1f) << 8 | pkt[2]) != 0x14 || !(pkt[1] & 0x40)) continue;
    const uint8_t* sec = pkt + 4 + ((pkt[3] & 0x20) ? 1 + pkt[4] : 0) + 1 + pkt[4 + ((pkt[3] & 0x20) ? 1 + pkt[4] : 0)];
    ASSERT_EQ(sec[0], 0x70);
    int mjd = sec[3] << 8 | sec[4];
    auto bcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 15); };
    long of_day = bcd(sec[5]) * 3600L + bcd(sec[6]) * 60L + bcd(sec[7]);
    long sent = (mjd - 40587L) * 86400 + of_day;  // MJD 40587 is 1970-01-01
    EXPECT_GE(sent, long(started) - 1);
    EXPECT_LE(sent, long(time(nullptr)) + 1);
    ++tables;
  }
  EXPECT_GT(tables, 10);

  // PCR on the video PID, each matching its packet's place in the stream at
  // the mux rate (nothing was lost or reordered on the way), and never more
  // than 40 ms apart.
  std::vector<std::pair<size_t, int64_t>> pcrs;  // (packet index, 27 MHz)
  for (size_t p = 0; p + 188 <= stream.size(); p += 188) {
    const uint8_t* pkt = &stream[p];
    if (((pkt[1] & 0x1f) << 8 | pkt[2]) != 0x101 || !(pkt[3] & 0x20) || pkt[4] < 7 || !(pkt[5] & 0x10)) continue;
    int64_t base = int64_t(pkt[6]) << 25 | int64_t(pkt[7]) << 17 | pkt[8] << 9 | pkt[9] << 1 | pkt[10] >> 7;
    pcrs.emplace_back(p / 188, base * 300 + ((pkt[10] & 1) << 8 | pkt[11]));
  }
  ASSERT_GT(pcrs.size(), 1000u);
  int64_t longest = 0;
  for (size_t i = 1; i < pcrs.size(); ++i) {
    longest = std::max(longest, pcrs[i].second - pcrs[i - 1].second);
    // 188 bytes at 3 Mbit/s are 13536 ticks of 27 MHz.
    int64_t expected = pcrs[0].second + int64_t(pcrs[i].first - pcrs[0].first) * 13536;
    ASSERT_NEAR(double(pcrs[i].second), double(expected), 300.0) << "PCR " << i;
  }
  EXPECT_LE(longest, 40 * 27000);

  std::string path = save("udp.ts", stream);
  expect_programme(probe(path));

  std::string decode;
  ASSERT_EQ(run_and_capture({"ffmpeg", "-nostdin", "-v", "debug", "-i", path, "-f", "null", "-"}, decode, 60), 0)
      << decode.substr(decode.size() > 3000 ? decode.size() - 3000 : 0);
  EXPECT_EQ(decode.find("Continuity check failed"), std::string::npos);
  EXPECT_EQ(decode.find("corrupt"), std::string::npos) << decode.substr(decode.find("corrupt") > 600 ? decode.find("corrupt") - 600 : 0, 1200);
  EXPECT_EQ(decode.find("CRC mismatch"), std::string::npos);
}

TEST_F(ts_over_udp, rtp_multicast_sends_the_rtp_packets_of_the_ts_but_no_rtcp) {
  if (getenv(inside_netns_env)) GTEST_SKIP() << "runs outside the private namespace";
  udp_receiver rx;
  box_cfg().rtp_multicast = 1;
  stream_config& s = group_cfg().streams[0];
  s.multicast_ip = "127.0.0.1";
  s.multicast_port = uint32_t(rx.port);
  std::vector<bytes> packets;
  std::atomic<bool> listening{true};
  std::thread receiver([&] {
    while (listening) {
      bytes d = rx.receive(100);
      if (!d.empty()) packets.push_back(d);
    }
  });
  run_cycle(2, false);
  listening = false;
  receiver.join();

  ASSERT_GT(packets.size(), 20u);
  bytes ts;
  for (const bytes& p : packets) {
    ASSERT_GT(p.size(), 12u);
    EXPECT_EQ(p[0] & 0xc0, 0x80);  // RTP version 2
    EXPECT_EQ(p[1] & 0x7f, 33);     // MP2T, never an RTCP report (200-204)
    EXPECT_EQ((p.size() - 12) % 188, 0u);
    ts.insert(ts.end(), p.begin() + 12, p.end());
  }
  expect_programme(probe(save("rtp.ts", ts)));
}

TEST_F(ts_over_udp, private_pieces_go_out_only_when_the_private_format_is_chosen) {
  if (getenv(inside_netns_env)) GTEST_SKIP() << "runs outside the private namespace";
  udp_receiver rx;
  stream_config& s = group_cfg().streams[0];
  s.multicast_ip = "127.0.0.1";
  s.multicast_port = uint32_t(rx.port);
  const bytes piece(24 + 100, 0x5a);
  for (uint32_t mode : {0u, 1u, 3u}) {
    SCOPED_TRACE(mode);
    box_cfg().rtp_multicast = mode;
    udp_sender_start_stream(0);
    on_private_packet(0, piece.data(), piece.size());
    udp_push_ts(0, piece.data(), piece.size() - 24);
    bytes first = rx.receive(500);
    bytes second = rx.receive(100);
    udp_sender_stop_stream(0);
    if (mode == 3) {
      EXPECT_EQ(first, piece);
      EXPECT_TRUE(second.empty());
    } else if (mode == 0) {
      EXPECT_EQ(first.size(), 100u);  // only the TS chunk
      EXPECT_TRUE(second.empty());
    } else {
      EXPECT_TRUE(first.empty());  // RTP mode takes neither
    }
  }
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
  run_in_private_netns("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo", inside_netns_env,
                       "ts_over_udp.multicast_group_is_received_by_ffprobe_inside_the_namespace", 60);
}

}  // namespace
