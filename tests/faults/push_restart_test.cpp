// A push target killed and started again while the box runs: the push comes
// back on its own, and a client of another output (HTTP-TS) reads the whole
// time without a gap in the decoded pictures or a stall on the wire.
#include "tests/faults/fault_box.h"
#include "tests/faults/push_peers.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The box's log lines about its pushes, for a failure message.
std::string push_lines(const fault_box& box) {
  std::string out = box.proc.output(), lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.find("rtmp") != std::string::npos || line.find("srt") != std::string::npos ||
        line.find("push") != std::string::npos)
      lines += line + "\n";
    start = end + 1;
  }
  return lines.size() > 6000 ? lines.substr(lines.size() - 6000) : lines;
}

TEST(push_restart, every_push_comes_back_while_http_ts_plays_on_without_a_gap) {
  std::string dir = make_temp_dir("faults-peers");
  std::vector<std::unique_ptr<push_peer>> peers;
  peers.push_back(std::make_unique<nginx_rtmp_peer>(dir));
  peers.push_back(std::make_unique<srt_listener_peer>(dir));
  std::string ini = "g0_s0_venc_codec:96\ng0_s0_http_ts_enable:1\n";
  for (auto& p : peers) {
    ASSERT_TRUE(p->start()) << p->name();
    ini += p->ini();
  }
  fault_box box;
  ASSERT_TRUE(box.start(ini)) << box.proc.output();
  // The RTMP push waits out the box's first 30 s of uptime.
  for (auto& p : peers) ASSERT_TRUE(p->receiving(90)) << p->name() << " never got the push\n" << push_lines(box);
  // Both pushes carry the input's audio beside the pictures.
  for (auto& p : peers) {
    std::string codecs = p->probe_codecs();
    EXPECT_NE(codecs.find("h264"), std::string::npos) << p->name() << ": " << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << p->name() << ": " << codecs;
  }

  stream_reader reader(box.http_port, "/0.ts");
  std::this_thread::sleep_for(3s);
  for (auto& p : peers) {
    SCOPED_TRACE(p->name());
    p->kill();
    std::this_thread::sleep_for(5s);
    // The other push is not held up by the dead one.
    for (auto& other : peers) {
      if (other == p) continue;
      EXPECT_TRUE(other->receiving(10)) << other->name() << " stopped while " << p->name() << " was down";
    }
    ASSERT_TRUE(p->start());
    EXPECT_TRUE(p->receiving(90)) << "the push did not come back\n" << push_lines(box);
  }
  std::this_thread::sleep_for(2s);
  reader.stop();
  EXPECT_FALSE(reader.closed_by_peer());

  std::string file = dir + "/http_ts.ts";
  std::ofstream(file, std::ios::binary) << reader.body();
  std::vector<double> times = decoded_frame_times(file);
  ASSERT_GT(times.size(), 100u) << "too few pictures decoded from " << reader.bytes() << " bytes";
  // A picture lost on the way shows as a step of two frame times or more.
  EXPECT_LT(largest_step_in_frames(times), 1.9) << times.size() << " pictures over "
                                                 << times.back() - times.front() << " s";
  // The wire never went quiet for long (a held-up output shows here even when
  // the pictures arrive late but whole).
  EXPECT_LT(reader.longest_silence_ms(), 3000);
  if (!::testing::Test::HasFailure()) remove_tree(dir);
}

}  // namespace
