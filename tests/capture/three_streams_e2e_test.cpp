// Host mode end to end: box.ini with three streams, encoding cycles on the
// emulated SoC, the frame dump checked with ffprobe and ffmpeg, then a codec
// and size change applied by restart_streams.
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/frame_dump.h"
#include "core/codec/nal_scan.h"
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/startup_gate.h"
#include "core/stats.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/command_runner.h"
#include "platform/iav.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

// Runs real capture cycles on a second thread and checks the files they dump. The test thread
// writes box.ini, starts the cycles, and polls the per-stream kind files until enough pictures are
// listed, then ends the cycle with restart_streams. Each kind line holds a kind, a pts and a
// length: 0 is a delta picture, 1 a key picture, 2 a parameter-set block and 10 a JPEG. These
// lines are compared with what ffprobe and ffmpeg make of the dumped streams. Both threads share
// the done flag and the count of finished cycles.
struct kind_line {
  int kind;
  uint64_t pts;
  size_t length;
};

// A file that does not exist yet gives an empty list, which lets wait_frames poll before the first
// picture is written.
std::vector<kind_line> read_kinds(const std::string& path) {
  std::vector<kind_line> lines;
  std::ifstream in(path);
  kind_line l;
  while (in >> l.kind >> l.pts >> l.length) lines.push_back(l);
  return lines;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct probe_result {
  std::string codec;
  int width = 0, height = 0;
  std::string rate;
  std::vector<int> keys;  // key_frame flag per decoded frame
};

// Asks ffprobe twice: once for the stream's properties, printed as key=value lines, and once for
// one key flag per frame. The format is named by the caller, so it does not depend on detection. A
// failed run is reported but the function still returns what it gathered.
probe_result probe(const std::string& file, const char* format) {
  probe_result r;
  std::string out;
  EXPECT_EQ(run_and_capture({"ffprobe", "-v", "error", "-f", format, "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height,r_frame_rate", "-of", "default=nw=1", file},
                            out),
            0)
      << out;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first "=" and skips lines without one.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "codec_name") r.codec = v;
    if (k == "width") r.width = std::atoi(v.c_str());
    if (k == "height") r.height = std::atoi(v.c_str());
    if (k == "r_frame_rate") r.rate = v;
  }
  out.clear();
  EXPECT_EQ(run_and_capture({"ffprobe", "-v", "error", "-f", format, "-show_entries", "frame=key_frame", "-of",
                             "csv=p=0", file},
                            out),
            0);
  std::istringstream keys(out);
  while (std::getline(keys, line))
    if (!line.empty()) r.keys.push_back(std::atoi(line.c_str()));
  return r;
}

// Decodes the whole file and throws the pictures away. The result is empty only if ffmpeg exits
// with 0 and prints no error, so callers simply compare with "".
std::string decode_errors(const std::string& file, const char* format) {
  std::string out;
  int status = run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-f", format, "-i", file, "-f", "null", "-"}, out);
  return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// Walks a dumped H.264/H.265 file with its kind lines: every key picture
// starts with its parameter sets and holds a key slice; no delta picture does.
void check_kinds(const std::string& data_path, const std::vector<kind_line>& kinds, int codec) {
  // The kind lines are the map and pos is the place in the data. A fatal assertion in here leaves
  // only this function; the calling test goes on.
  std::string data = read_whole_file(data_path);
  size_t pos = 0;
  // The largest value stands for "no parameter-set block seen since the last picture".
  uint64_t block_pts = UINT64_MAX;
  bool h264 = codec == codec_id_h264;
  for (const auto& k : kinds) {
    // A block line only announces the set: its length is not added to pos, because the bytes are
    // already part of the key picture that follows.
    if (k.kind == 2) {
      block_pts = k.pts;
      continue;
    }
    // Must hold before the scan, which reads k.length bytes from pos.
    ASSERT_LE(pos + k.length, data.size());
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
    std::vector<int> types;
    // Matching 00 00 01 also finds four-byte start codes, from their second zero. The bound keeps
    // the header byte p[i + 3] inside the picture.
    for (size_t i = 0; i + 4 < k.length; ++i)
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) types.push_back(h264 ? h264_nal_unit_type(p[i + 3]) : h265_nal_unit_type(p[i + 3]));
    ASSERT_FALSE(types.empty());
    bool key_slice = false;
    // IDR slices are type 5 in H.264 and types 19 and 20 in H.265.
    for (int t : types) key_slice = key_slice || (h264 ? t == 5 : (t == 19 || t == 20));
    if (k.kind == 1) {
      // A key picture has to open with its SPS (7) in H.264 or its VPS (32) in H.265.
      EXPECT_EQ(types.front(), h264 ? 7 : 32) << "key picture at " << k.pts;
      EXPECT_TRUE(key_slice);
      EXPECT_EQ(block_pts, k.pts) << "parameter-set block right before the key picture";
    } else {
      EXPECT_EQ(k.kind, 0);
      EXPECT_FALSE(key_slice);
    }
    // Forgotten after each picture, so a block counts only for the picture directly behind it.
    block_pts = UINT64_MAX;
    pos += k.length;
  }
  // Nothing may be left over: the listed lengths add up to the file size.
  EXPECT_EQ(pos, data.size());
}

class three_streams_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::driver::instance().reset();
    platform::video_platform_start();
    dump_ = root_ + "/dump";
    ::mkdir(dump_.c_str(), 0755);
    ::setenv("ENCODERD_DUMP_DIR", dump_.c_str(), 1);
  }
  // The flag goes up before the restart, so the loop ends once its running cycle returns instead
  // of starting another. The thread is joined before the emulator is reset, because the cycles use
  // it. The joinable check covers a test that failed before starting them.
  void TearDown() override {
    done_ = true;
    restart_streams();
    if (cycles_.joinable()) cycles_.join();
    ::unsetenv("ENCODERD_DUMP_DIR");
    emu::driver::instance().reset();
    host_fixture::TearDown();
  }

  void write_ini(const std::string& text) {
    platform::make_parent_dirs(root_ + "/box/box.ini");
    // Opening the file this way empties it, so a second call leaves only the new keys in it.
    std::ofstream(root_ + "/box/box.ini") << text;
  }

  // The main loop's capture steps, cycle after cycle.
  void run_cycles() {
    // The settings are validated and the gate armed before encoding starts. The counter moves only
    // after the capture returns, so it counts finished cycles, not started ones.
    cycles_ = std::thread([this] {
      while (!done_) {
        capture_begin_cycle();
        config_validate();
        stats_reset();
        arm_startup_gate();
        start_encoding();
        run_stream_capture();
        cycle_count_++;
      }
    });
  }

  // Waits until the kind file of a stream and cycle lists `frames` pictures.
  bool wait_frames(int stream, int cycle, size_t frames, int timeout_s = 40) {
    std::string path = dump_ + "/s" + std::to_string(stream) + "_c" + std::to_string(cycle) + ".txt";
    // Twenty polls a second: the default 40 s make 800 polls of 50 ms. Parameter-set lines are not
    // counted as pictures.
    for (int i = 0; i < timeout_s * 20; ++i) {
      size_t pictures = 0;
      for (const auto& k : read_kinds(path)) pictures += k.kind != 2;
      if (pictures >= frames) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits up to 200 x 20 ms = 4 s for the finished count to pass the given number, then returns
  // either way.
  void end_cycle(int cycles_before) {
    restart_streams();
    for (int i = 0; i < 200 && cycle_count_ <= cycles_before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string dump_;
  std::thread cycles_;
  std::atomic<bool> done_{false};
  std::atomic<int> cycle_count_{0};
};

// The three streams cover one codec each: H.264, H.265 and MJPEG. The first half checks a cycle
// with these settings, the second half a cycle after stream 1 was changed.
TEST_F(three_streams_test, dumps_decode_with_the_configured_format_and_a_restart_applies_a_new_one) {
  write_ini(
      "g0_vi_cap_framerate:60\n"
      "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\ng0_s0_venc_prefer_width:1280\ng0_s0_venc_prefer_height:720\n"
      "g0_s0_venc_prefer_framerate:30\ng0_s0_venc_gop:15\ng0_s0_venc_bitrate:2000\n"
      "g0_s1_venc_codec:265\ng0_s1_venc_prefer_width:640\ng0_s1_venc_prefer_height:360\n"
      "g0_s1_venc_prefer_framerate:30\ng0_s1_venc_gop:15\ng0_s1_venc_bitrate:800\ng0_s1_http_ts_enable:1\n"
      "g0_s2_venc_codec:1002\ng0_s2_venc_prefer_width:640\ng0_s2_venc_prefer_height:360\n"
      "g0_s2_venc_prefer_framerate:30\ng0_s2_venc_bitrate:2000\ng0_s2_http_mjpg_enable:1\n");
  testing::internal::CaptureStdout();
  config_load();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(group_cfg().streams[1].venc_codec, 265u);
  ASSERT_EQ(group_cfg().streams[2].venc_width, 640u);

  // Dump files are numbered by the process's capture cycles.
  const int first = frame_dump_cycle() + 1;
  // File names follow the process-wide dump count, not cycle_count_, so the number depends on the
  // cycles run earlier in this process.
  const std::string c1 = "_c" + std::to_string(first);
  run_cycles();
  // Three seconds of the three streams (two GOPs and more).
  for (int s = 0; s < 3; ++s) ASSERT_TRUE(wait_frames(s, first, 90)) << "stream " << s;
  end_cycle(0);

  struct expect_row {
    int stream;
    const char* file;
    const char* format;
    const char* codec;
    int width, height;
  } rows[] = {
      {0, ".h264", "h264", "h264", 1280, 720},
      {1, ".h265", "hevc", "hevc", 640, 360},
      {2, ".mjpeg", "mjpeg", "mjpeg", 640, 360},
  };
  for (const auto& r : rows) {
    std::string base = dump_ + "/s" + std::to_string(r.stream) + c1;
    std::string file = base + r.file;
    SCOPED_TRACE(file);
    auto kinds = read_kinds(base + ".txt");
    probe_result p = probe(file, r.format);
    EXPECT_EQ(p.codec, r.codec);
    EXPECT_EQ(p.width, r.width);
    EXPECT_EQ(p.height, r.height);
    EXPECT_EQ(decode_errors(file, r.format), "");
    // 30 pictures a second: 3000 ticks apart in every picture's timestamp.
    std::vector<uint64_t> pts;
    for (const auto& k : kinds)
      if (k.kind != 2) pts.push_back(k.pts);
    ASSERT_GT(pts.size(), 30u);
    // The pts clock runs at 90000 ticks a second, and 90000 / 30 = 3000. A lost picture would show
    // up as a step of 6000.
    for (size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(pts[i] - pts[i - 1], 3000u) << i;
    // Each JPEG stands alone, so the key picture and parameter-set checks below do not apply.
    if (std::string(r.codec) == "mjpeg") {
      for (const auto& k : kinds) EXPECT_EQ(k.kind, 10);
      continue;
    }
    EXPECT_EQ(p.rate, "30/1");
    // A key picture every 15 pictures, exactly where the kinds say so.
    ASSERT_EQ(p.keys.size(), pts.size());
    // Counts pictures only. Parameter-set lines are skipped without moving it, which keeps it in
    // step with ffprobe's frame flags.
    size_t index = 0;
    for (const auto& k : kinds) {
      if (k.kind == 2) continue;
      EXPECT_EQ(p.keys[index], k.kind == 1 ? 1 : 0) << index;
      if (k.kind == 1) {
        // With a GOP of 15, key pictures may sit at 0, 15, 30 and so on.
        EXPECT_EQ(index % 15, 0u) << index;
      }
      ++index;
    }
    check_kinds(file, kinds, r.stream == 0 ? codec_id_h264 : codec_id_h265);
  }

  // Stream 1 becomes H.264 480x272: the next cycle encodes the new format.
  write_ini("g0_s1_venc_codec:96\ng0_s1_venc_prefer_width:480\ng0_s1_venc_prefer_height:272\n");
  config_read_file("/box/box.ini");
  // The cycle running now may have begun before the new settings were read, so it is ended and its
  // finish awaited.
  int before = cycle_count_;
  restart_streams();
  for (int i = 0; i < 200 && cycle_count_ == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With first = 1 and two cycles finished, the running one is number 3.
  int next = first + cycle_count_;  // the cycle that read the new settings
  ASSERT_TRUE(wait_frames(1, next, 20)) << "cycle " << next;
  end_cycle(cycle_count_);
  // The changed codec also changes the file's ending: stream 1 wrote .h265 in the first cycle.
  std::string file = dump_ + "/s1_c" + std::to_string(next) + ".h264";
  ASSERT_TRUE(exists(file));
  probe_result p = probe(file, "h264");
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.width, 480);
  EXPECT_EQ(p.height, 272);
  EXPECT_EQ(decode_errors(file, "h264"), "");
}

}  // namespace
