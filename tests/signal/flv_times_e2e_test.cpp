// The tag times an HTTP-FLV viewer reads: from the moment it joins, through a
// signal loss and its return, each track's times only go forward, and no two
// pictures share a time.
#include "core/file_util.h"
#include "tests/signal/whole_box.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct flv_tag {
  int type;      // 8 audio, 9 video, 18 script
  int64_t time;  // ms
  bool header;   // a sequence header (codec configuration)
};

// The tags of an FLV body as a player reads them; stops at the first tag cut off.
std::vector<flv_tag> read_tags(const std::string& bytes) {
  std::vector<flv_tag> tags;
  if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) return tags;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = 13; at + 15 <= bytes.size();) {
    const uint8_t* t = b + at;
    size_t size = (size_t(t[1]) << 16) | (size_t(t[2]) << 8) | t[3];
    if (at + 15 + size > bytes.size()) break;
    int64_t time = int64_t((uint32_t(t[7]) << 24) | (uint32_t(t[4]) << 16) | (uint32_t(t[5]) << 8) | t[6]);
    const uint8_t* d = t + 11;
    bool header = (t[0] == 9 && size >= 2 && (d[0] & 0x0f) == 7 && d[1] == 0) ||
                  (t[0] == 8 && size >= 2 && (d[0] >> 4) == 10 && d[1] == 0);
    tags.push_back({t[0], time, header});
    at += 15 + size;
  }
  return tags;
}

// Where a track's times go back, or a picture repeats the one before it.
std::string time_faults(const std::vector<flv_tag>& tags) {
  std::ostringstream out;
  int64_t last[2] = {-1, -1};
  int faults = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    const flv_tag& t = tags[i];
    if ((t.type != 8 && t.type != 9) || t.header) continue;
    int64_t& before = last[t.type == 9];
    const bool back = t.time < before;
    const bool repeat = t.type == 9 && t.time == before;
    if ((back || repeat) && faults++ < 10)
      out << "tag " << i << (t.type == 9 ? " video " : " audio ") << t.time << " after " << before << "\n";
    before = t.time;
  }
  if (faults > 10) out << faults << " in all\n";
  return out.str();
}

size_t pictures(const std::vector<flv_tag>& tags) {
  size_t n = 0;
  for (const flv_tag& t : tags) n += t.type == 9 && !t.header;
  return n;
}

class flv_times_e2e : public whole_box_suite {
 protected:
  static void SetUpTestSuite() {
    start_box("flv-times", "640 360 30 p hdmi 1 48000",
              std::string(small_h264_stream0_ini) +
                  "g0_s0_venc_bitrate:600\n"
                  "g0_s0_http_flv_enable:1\n",
              free_tcp_port());
  }
  static void TearDownTestSuite() {
    if (!::testing::UnitTest::GetInstance()->Failed())
      for (int i = 0; i < viewer_count; ++i)
        for (const char* end : {".flv", ".out"}) std::remove((root_ + ".joined" + std::to_string(i) + end).c_str());
    stop_box();
  }
  static constexpr int viewer_count = 4;

  // A viewer: curl writing the body to a file beside the root.
  struct viewer {
    child_process curl;
    std::string file;
    std::vector<flv_tag> tags() const { return read_tags(read_whole_file(file)); }
  };
  std::unique_ptr<viewer> join(const std::string& name) {
    auto v = std::make_unique<viewer>();
    v->file = root_ + "." + name + ".flv";
    std::remove(v->file.c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(http_) + "/0.flv";
    EXPECT_TRUE(v->curl.start({"curl", "-s", "-N", "--max-time", "120", "-o", v->file, url}, {},
                              root_ + "." + name + ".out"));
    return v;
  }
};

TEST_F(flv_times_e2e, viewers_joining_and_staying_through_a_signal_loss_read_rising_times) {
  // Viewers joining one after another while the stream runs, each at its
  // own point of the pictures and sounds.
  std::vector<std::unique_ptr<viewer>> viewers;
  for (int i = 0; i < viewer_count; ++i) {
    viewers.push_back(join("joined" + std::to_string(i)));
    viewer& v = *viewers.back();
    ASSERT_TRUE(proc_->wait_for([&] { return pictures(v.tags()) >= 20; }, 60)) << v.file;
  }
  for (const char* line : {"signal 0", "signal 1"}) {
    const size_t cycles = cycles_begun();
    emu_socket_request(root_, line);
    ASSERT_TRUE(wait_for_new_cycle(cycles)) << line;
    const size_t seen = pictures(viewers[0]->tags());
    ASSERT_TRUE(proc_->wait_for([&] { return pictures(viewers[0]->tags()) >= seen + 60; }, 60)) << line;
  }
  for (auto& v : viewers) {
    v->curl.stop();
    std::vector<flv_tag> tags = v->tags();
    EXPECT_GT(pictures(tags), 100u) << v->file;
    EXPECT_EQ(time_faults(tags), "") << v->file;
    // ffprobe reading the body as a player does: the pictures' rate it
    // infers from the times must be the rate they were made at (a joint
    // placed off that rate, or times rounded twice, made it read 29.83 or
    // 29.97, and ffmpeg then stamped two pictures alike).
    std::string rate;
    ASSERT_EQ(run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=r_frame_rate", "-of", "csv=p=0", v->file},
                              rate, 120),
              0)
        << "ffprobe (from the ffmpeg package) did not read " << v->file << ": " << rate;
    EXPECT_EQ(rate.substr(0, rate.find_first_of("\r\n")), "30/1") << v->file;
  }
}

}  // namespace
