// encoderd in host mode whose stream 0 HLS is turned off and on again
// through the web API, as a user would: the first segment of the new HLS
// holds the new cycle's pictures only. The emulated encoder stamps each
// picture with the time it was handed to the box, which tells the cycles
// apart; ffmpeg takes the pictures out of a segment.
#include "core/file_util.h"
#include "platform/host/emulator/emu_stamp.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

uint64_t now_us() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class hls_off_and_on : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("hls-off-on");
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
    ASSERT_TRUE(box_.start({ENCODERD_BINARY, "-t", "0", "-w", "0"},
                           {"ENCODERD_ROOT=" + root_, "ENCODERD_EMU_STAMP=1"}, root_ + ".out"));
    ASSERT_TRUE(box_.wait_for_output("bsb_mem = ", 60000)) << box_.output();
  }
  void TearDown() override {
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

  // Sets stream 0's HLS on or off and waits for the cycle that carries it.
  bool set_hls(int on) {
    const size_t cycles = box_cycles_begun(box_.output());
    set("/set_output?output=0&http_hls_enable=" + std::to_string(on));
    return box_.wait_for([&] { return box_cycles_begun(box_.output()) > cycles; }, 90);
  }

  // The segment names the playlist lists, in order.
  std::vector<std::string> listed() {
    std::string text;
    run_and_capture({"curl", "-s", "--max-time", "5", url("/0.m3u8")}, text, 10);
    std::vector<std::string> names;
    static const std::regex segment(R"(^(\S+\.ts)$)", std::regex::multiline);
    for (std::sregex_iterator it(text.begin(), text.end(), segment), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
  }

  // The hand-off times of the pictures of a listed segment, as ffmpeg reads
  // them out of it.
  std::vector<uint64_t> picture_stamps(const std::string& name) {
    const std::string ts = root_ + "/segment.ts";
    const std::string video = root_ + "/segment.h264";
    std::string out;
    std::filesystem::remove(ts);
    std::filesystem::remove(video);
    run_and_capture({"curl", "-s", "--max-time", "10", "-o", ts, url("/" + name)}, out, 20);
    run_and_capture({"ffmpeg", "-v", "error", "-nostdin", "-i", ts, "-map", "0:v:0", "-c", "copy", "-f", "h264",
                     video},
                    out, 30);
    const std::string bytes = read_whole_file(video);
    std::vector<uint64_t> stamps;
    const std::string uuid(reinterpret_cast<const char*>(emu::stamp_uuid), sizeof emu::stamp_uuid);
    for (size_t at = bytes.find(uuid); at != std::string::npos; at = bytes.find(uuid, at + 1)) {
      uint64_t us = 0;
      if (at + uuid.size() + emu::stamp_bytes <= bytes.size() &&
          emu::read_stamp(reinterpret_cast<const uint8_t*>(bytes.data() + at + uuid.size()), us))
        stamps.push_back(us);
    }
    return stamps;
  }

  std::string root_;
  int http_ = 0;
  child_process box_;
};

TEST_F(hls_off_and_on, the_first_segment_after_hls_comes_back_holds_the_new_cycles_pictures_only) {
  ASSERT_TRUE(box_.wait_for([&] { return listed().size() >= 2; }, 90));
  ASSERT_TRUE(set_hls(0)) << "HLS off";
  const uint64_t back = now_us();
  ASSERT_TRUE(set_hls(1)) << "HLS on";

  // The first segment with a picture handed out after HLS came back.
  std::set<std::string> seen;
  std::vector<uint64_t> first;
  ASSERT_TRUE(box_.wait_for(
      [&] {
        for (const std::string& name : listed()) {
          if (!seen.insert(name).second) continue;
          std::vector<uint64_t> stamps = picture_stamps(name);
          for (uint64_t us : stamps)
            if (us > back) first = stamps;
          if (!first.empty()) return true;
        }
        return false;
      },
      90));
  size_t old = 0;
  for (uint64_t us : first) old += us < back;
  EXPECT_GT(first.size(), 15u);
  EXPECT_EQ(old, 0u) << "of " << first.size() << " pictures";
}

}  // namespace
