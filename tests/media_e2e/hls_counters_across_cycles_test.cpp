// encoderd in host mode whose stream 0 HLS runs on through new encoding
// cycles that the web API starts, as a user would: a restart, changes of the
// sound's rate, its AAC mode and its codec. Every segment is fetched as it
// is listed; read one after another, as a player does, the continuity
// counters of each elementary stream never jump where nothing tells a player
// they may (the first packet of a stream marked discontinuous, or a segment
// listed after a discontinuity tag). A jump that nothing marks is what
// players report as a corrupt packet.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct listed_segment {
  uint64_t sequence;
  bool after_discontinuity;  // listed after #EXT-X-DISCONTINUITY
  std::string bytes;
};

// The PIDs the program map names as elementary streams.
std::vector<int> elementary_pids(const std::string& ts) {
  int pmt_pid = -1;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
    const int pid = ((p[1] & 0x1f) << 8) | p[2];
    if (!(p[1] & 0x40) || !(p[3] & 0x10)) continue;
    const size_t body = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
    if (body >= 188) continue;
    const uint8_t* s = p + body + 1 + p[body];
    if (s + 12 > p + 188) continue;
    if (pid == 0 && s[0] == 0x00) pmt_pid = ((s[10] & 0x1f) << 8) | s[11];
    if (pid != pmt_pid || s[0] != 0x02) continue;
    const size_t section_end = 3 + (((s[1] & 0x0f) << 8) | s[2]) - 4;  // before the CRC
    size_t i = 12 + (((s[10] & 0x0f) << 8) | s[11]);
    std::vector<int> pids;
    while (i + 5 <= section_end && s + i + 5 <= p + 188) {
      pids.push_back(((s[i + 1] & 0x1f) << 8) | s[i + 2]);
      i += 5 + (((s[i + 3] & 0x0f) << 8) | s[i + 4]);
    }
    return pids;
  }
  return {};
}

// Counter jumps of the elementary streams in the segments read in order,
// each told with its segment and PID, that nothing marks.
std::string unmarked_jumps(const std::vector<listed_segment>& segments) {
  std::ostringstream said;
  std::map<int, int> last_cc;
  for (const listed_segment& seg : segments) {
    std::vector<int> pids = elementary_pids(seg.bytes);
    std::map<int, bool> seen_here;
    for (size_t at = 0; at + 188 <= seg.bytes.size(); at += 188) {
      const auto* p = reinterpret_cast<const uint8_t*>(seg.bytes.data() + at);
      const int pid = ((p[1] & 0x1f) << 8) | p[2];
      if (std::find(pids.begin(), pids.end(), pid) == pids.end() || !(p[3] & 0x10)) continue;
      const int cc = p[3] & 0x0f;
      const bool marked = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80);
      const bool first_here = !seen_here[pid];
      seen_here[pid] = true;
      auto it = last_cc.find(pid);
      if (it != last_cc.end() && cc != ((it->second + 1) & 15) && !marked &&
          !(first_here && seg.after_discontinuity))
        said << "segment " << seg.sequence << ", PID " << pid << ": " << cc << " after " << it->second
             << (first_here ? " (its first packet there)" : "") << "\n";
      last_cc[pid] = cc;
    }
  }
  return said.str();
}

class hls_counters_across_cycles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("hls-counters");
    http_ = free_tcp_port();
    std::filesystem::create_directories(root_ + "/box");
    // Segments of a second at key pictures half a second apart: whenever a
    // cycle ends, the segment it was collecting is shorter than a second and
    // kept for the next cycle.
    ASSERT_TRUE(write_whole_file(root_ + "/box/box.ini",
                                 "p_http_port:" + std::to_string(http_) + "\nhttp_port:" +
                                     std::to_string(free_tcp_port()) + "\nrtsp_port:" +
                                     std::to_string(free_tcp_port()) +
                                     "\nhttps_enable:0\nhtml_username:admin\nhtml_password:pw\n"
                                     "hls_splitter_time:1\nhls_buffer_number:8\n"
                                     "g0_s0_http_hls_enable:1\n" +
                                     small_h264_stream0_ini));
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", "0", "-w", "0"}, {"ENCODERD_ROOT=" + root_}, root_ + ".out"));
    ASSERT_TRUE(box_.wait_for_output("bsb_mem = ", 60000)) << box_.output();
  }
  void TearDown() override {
    stop_reading();
    if (HasFailure()) ADD_FAILURE() << "encoderd said:\n" << box_.output_for_a_failure();
    box_.stop();
    if (!HasFailure()) remove_box_root(root_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  std::string set(const std::string& query) {
    std::string out;
    run_and_capture({"curl", "-s", "--max-time", "20", "--digest", "-u", "admin:pw", url(query)}, out, 30);
    return out;
  }

  // Fetches every segment the playlist lists, once, as a player polling it
  // twice a second would, and keeps them by their number.
  void read_along() {
    reader_ = std::thread([this] {
      static const std::regex entry(R"((#EXT-X-DISCONTINUITY\n)?#EXTINF:[^\n]*\n(\d+)_(\d+)\.ts)");
      const std::string file = root_ + "/segment.ts";
      while (!stop_) {
        std::string text;
        run_and_capture({"curl", "-s", "--max-time", "5", url("/0.m3u8")}, text, 10);
        for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
          const uint64_t sequence = std::stoull((*it)[3]);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (segments_.count(sequence)) continue;
          }
          std::string out;
          std::filesystem::remove(file);
          if (run_and_capture({"curl", "-s", "--fail", "--max-time", "10", "-o", file,
                               url("/" + (*it)[2].str() + "_" + (*it)[3].str() + ".ts")},
                              out, 20) != 0)
            continue;
          std::lock_guard<std::mutex> lock(mutex_);
          segments_[sequence] = {sequence, (*it)[1].matched, read_whole_file(file)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  void stop_reading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  size_t segments_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_.size();
  }

  std::string root_;
  int http_ = 0;
  child_process box_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<uint64_t, listed_segment> segments_;
};

TEST_F(hls_counters_across_cycles, no_counter_jumps_unmarked_through_restarts_and_changes_of_the_sound) {
  read_along();
  ASSERT_TRUE(box_.wait_for([&] { return segments_read() >= 3; }, 90));
  const char* changes[] = {
      "/set_output?output=0&venc_bitrate=900",
      "/set_output?output=0&aenc_samplerate=44100",
      "/set_output?output=0&aenc_samplerate=48000",
      "/set_output?output=0&aenc_codec=1&aenc_bitrate=48000",
      "/set_output?output=0&aenc_codec=6&aenc_bitrate=128000",
      "/set_output?output=0&aenc_codec=10&aenc_bitrate=64000",
      "/set_output?output=0&aenc_codec=0&aenc_bitrate=128000",
      "/set_output?output=0&venc_bitrate=700",
  };
  for (const char* query : changes) {
    SCOPED_TRACE(query);
    const size_t cycles = box_cycles_begun(box_.output());
    ASSERT_EQ(set(query), "succeed");
    ASSERT_TRUE(box_.wait_for([&] { return box_cycles_begun(box_.output()) > cycles; }, 90));
    // Three segments of the new cycle.
    const size_t had = segments_read();
    ASSERT_TRUE(box_.wait_for([&] { return segments_read() >= had + 3; }, 90));
  }
  stop_reading();

  std::vector<listed_segment> in_order;
  for (const auto& [sequence, segment] : segments_) {
    // A player reads every segment in turn: one the reader missed would
    // make a jump of its own.
    if (!in_order.empty()) {
      ASSERT_EQ(sequence, in_order.back().sequence + 1) << "a segment was not read";
    }
    in_order.push_back(segment);
  }
  EXPECT_GE(in_order.size(), 24u);
  EXPECT_EQ(unmarked_jumps(in_order), "");
}

}  // namespace
