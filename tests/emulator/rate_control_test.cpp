// The emulated encoder's rate control and picture options, measured the way a
// viewer sees them: ten seconds of a stream's output, read back with ffprobe.
#include "core/file_util.h"
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/iav.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace platform;

namespace {

constexpr int span_seconds = 10;

class rate_control_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::driver::instance().reset();
    fd_ = iav_open("/dev/iav");  // brings the emulator's command rules up
    ASSERT_GE(fd_, 0);
    std::ofstream(root_ + "/config1.lua") << "vin = { width = 1920, height = 1080, fps = 60 }\n";
    ASSERT_EQ(run_command("/usr/local/bin/test_encode --vsync-loss-dummy-frame-enable 1 --vsync-detect-disable 0 "
                          "--enc-mode 5 --enc-raw-yuv 0 --resource-cfg ./config1.lua"),
              0);
  }
  void TearDown() override {
    iav_close(fd_);
    emu::driver::instance().reset();
    host_fixture::TearDown();
  }

  // Configures stream 0 with the given options and writes what the stream
  // sends in `seconds` (its loop replayed, as the worker does) to a file.
  std::string record(const std::string& options, const char* ext, int seconds = span_seconds) {
    std::string out;
    EXPECT_EQ(run_command_output("/usr/local/bin/test_encode -S 0 " + options, out), 0) << out;
    emu::stream_format f = emu::driver::instance().stream_setup(0);
    std::string err;
    auto loop = emu::get_encoded_loop(f, err);
    EXPECT_TRUE(loop) << err;
    std::string path = root_ + "/out" + std::to_string(++files_) + ext;
    if (!loop) return path;
    std::ofstream file(path, std::ios::binary);
    size_t pictures = size_t(seconds) * size_t(f.fps_num) / size_t(f.fps_den);
    for (size_t i = 0; i < pictures; ++i)
      for (const auto& piece : loop->pictures[i % loop->pictures.size()].pieces)
        file.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
    return path;
  }

  int fd_ = -1;
  int files_ = 0;
};

std::string probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(run_and_capture(argv, out), 0) << out;
  return out;
}

// Bit rate over the whole file: the packets' bytes over their count at the
// stream's frame rate.
double measured_kbps(const std::string& file, const char* format, int fps) {
  std::istringstream sizes(probe({"-f", format, "-show_entries", "packet=size", "-of", "csv=p=0", file}));
  double bytes = 0;
  int packets = 0;
  for (std::string line; std::getline(sizes, line);)
    if (!line.empty()) {
      bytes += std::atof(line.c_str());
      ++packets;
    }
  EXPECT_GT(packets, 0);
  return packets ? bytes * 8 / (double(packets) / fps) / 1000 : 0;
}

std::string stream_entry(const std::string& file, const char* format, const char* entry) {
  std::string v = probe({"-f", format, "-select_streams", "v:0", "-show_entries", std::string("stream=") + entry, "-of",
                         "default=nw=1:nk=1", file});
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// NAL units of filler data (H.264 type 12, H.265 type 38) in an Annex B file.
int filler_units(const std::string& file, bool h264) {
  std::string data = read_whole_file(file);
  int count = 0;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    uint8_t h = uint8_t(data[i + 3]);
    count += h264 ? (h & 0x1f) == 12 : ((h >> 1) & 0x3f) == 38;
  }
  return count;
}

// Bit-rate figures are per input rate (60 fps): a 30 fps stream gets half.
TEST_F(rate_control_test, each_codec_and_mode_keeps_its_rate) {
  const char* vbr_qp = " --qp-limit-i 14~38 --qp-limit-p 17~38 --qp-limit-b 21~38 --qp-limit-c 21~38"
                       " --qp-limit-d 21~38 --qp-limit-q 15~38";
  const char* cbr_qp = " --qp-limit-i 5~42 --qp-limit-p 5~42 --qp-limit-b 5~42 --qp-limit-c 5~42"
                       " --qp-limit-d 5~42 --qp-limit-q 5~42";
  struct row {
    const char* name;
    std::string options;
    const char* ext;
    const char* format;
    double low_kbps, high_kbps;  // where the measured rate must lie
    bool filler;                 // padding expected
  } rows[] = {
      // CBR 1000 kbit/s: held within 10 %, padded where the picture needs less.
      {"h264 cbr", std::string("-h 640x360 --frame-factor 30/60 --bc cbr --bitrate 2000001 --cbr-stable-br-adjust 1") +
                       cbr_qp + " --profile 2 -M 1 -N 30",
       ".h264", "h264", 900, 1100, true},
      {"h265 cbr", std::string("-H 640x360 --frame-factor 30/60 --bc cbr --bitrate 2000001 --cbr-stable-br-adjust 1") +
                       cbr_qp + " -M 1 -N 30",
       ".h265", "hevc", 900, 1100, true},
      // H.265 at a rate the picture fills on its own.
      {"h265 cbr high", std::string("-H 1280x720 --frame-factor 30/60 --bc cbr --bitrate 8000001 --cbr-stable-br-adjust 1") +
                            cbr_qp + " -M 1 -N 30",
       ".h265", "hevc", 3600, 4400, true},
      // VBR 400~1200 kbit/s: averages the middle, never pads, stays under the
      // ceiling.
      {"h264 vbr", std::string("-h 640x360 --frame-factor 30/60 --bc vbr --vbr-bitrate 800000~2400001") + vbr_qp +
                       " --profile 2 -M 1 -N 30",
       ".h264", "h264", 720, 880, false},
      {"h265 vbr", std::string("-H 640x360 --frame-factor 30/60 --bc vbr --vbr-bitrate 800000~2400001") + vbr_qp +
                       " -M 1 -N 30",
       ".h265", "hevc", 720, 880, false},
      // The default stream of a new box: 320x240 VBR at 3200 kbit/s. The small
      // picture needs far less than its ceiling, and gets no padding.
      {"h264 vbr small picture", std::string("-h 320x240 --frame-factor 30/60 --bc vbr --vbr-bitrate 2133333~6400001") +
                                     vbr_qp + " --profile 2 -M 1 -N 30",
       ".h264", "h264", 50, 3200, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = record(r.options, r.ext);
    double kbps = measured_kbps(file, r.format, 30);
    std::printf("%-24s %8.0f kbit/s\n", r.name, kbps);
    EXPECT_GE(kbps, r.low_kbps);
    EXPECT_LE(kbps, r.high_kbps);
    if (r.filler) {
      EXPECT_GT(filler_units(file, r.ext[2] == '2'), 0);
    } else {
      EXPECT_EQ(filler_units(file, r.ext[2] == '2'), 0);
    }
  }
}

// qp limits reach the codec: a low highest qp makes a small VBR ceiling
// overflow, a high lowest qp keeps a CBR stream from its rate.
TEST_F(rate_control_test, qp_limits_bound_the_encoder) {
  auto limits = [](int lo, int hi) {
    std::string s;
    for (char c : std::string("ipbcdq"))
      s += std::string(" --qp-limit-") + c + " " + std::to_string(lo) + "~" + std::to_string(hi);
    return s;
  };
  std::string tight = record("-h 640x360 --frame-factor 30/60 --bc vbr --vbr-bitrate 66666~200001" + limits(10, 20) +
                                 " -M 1 -N 30",
                             ".h264", 4);
  EXPECT_GT(measured_kbps(tight, "h264", 30), 300);
  std::string coarse = record("-H 640x360 --frame-factor 30/60 --bc vbr --vbr-bitrate 2666666~8000001" +
                                  limits(45, 51) + " -M 1 -N 30",
                              ".h265", 4);
  EXPECT_LT(measured_kbps(coarse, "hevc", 30), 1000);
}

TEST_F(rate_control_test, profile_and_sample_aspect_ratio_reach_the_stream) {
  const struct {
    int profile;
    const char* name;
  } profiles[] = {{0, "Constrained Baseline"}, {1, "Main"}, {2, "High"}};
  for (const auto& p : profiles) {
    std::string file = record("-h 320x240 --frame-factor 30/60 --bc cbr --bitrate 1000001 --profile " +
                                  std::to_string(p.profile) + " --sar 1/1 -M 1 -N 30",
                              ".h264", 1);
    EXPECT_EQ(stream_entry(file, "h264", "profile"), p.name);
  }
  std::string file = record("-H 320x240 --frame-factor 30/60 --bc cbr --bitrate 1000001 --sar 4/3 -M 1 -N 30",
                            ".h265", 1);
  EXPECT_EQ(stream_entry(file, "hevc", "sample_aspect_ratio"), "4:3");
}

// The first decoded picture of a stream as 8-bit planes.
struct picture {
  int width = 0, height = 0;
  std::string planes;  // Y then U then V, 4:2:0
  uint8_t y(int x, int r) const { return uint8_t(planes[size_t(r) * width + x]); }
};

picture first_picture(const std::string& file, const char* format, int width, int height) {
  picture p;
  p.width = width;
  p.height = height;
  std::string raw = file + ".yuv";
  std::string out;
  EXPECT_EQ(run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", format, "-i", file, "-frames:v", "1",
                             "-f", "rawvideo", "-pix_fmt", "yuv420p", raw},
                            out),
            0)
      << out;
  p.planes = read_whole_file(raw);
  EXPECT_EQ(p.planes.size(), size_t(width) * height * 3 / 2);
  return p;
}

// Mean difference of luma between a and b seen through a pixel mapping.
template <class F>
double luma_difference(const picture& a, const picture& b, F&& map) {
  double sum = 0;
  for (int r = 0; r < a.height; ++r)
    for (int x = 0; x < a.width; ++x) {
      auto [bx, br] = map(x, r);
      sum += std::abs(int(a.y(x, r)) - int(b.y(bx, br)));
    }
  return sum / (double(a.width) * a.height);
}

TEST_F(rate_control_test, flips_rotation_and_monochrome_change_the_picture) {
  const int w = 320, h = 240;
  auto encode = [&](const std::string& picture_options) {
    std::string file = record("-h 320x240 --frame-factor 30/60 --bc cbr --bitrate 8000001 --qp-limit-i 5~20"
                              " --qp-limit-p 5~20 --profile 2" + picture_options + " -M 1 -N 30",
                              ".h264", 1);
    return first_picture(file, "h264", w, h);
  };
  picture plain = encode(" --hflip 0 --vflip 0 --rotate 0 --chrome 0");
  picture hflip = encode(" --hflip 1 --vflip 0 --rotate 0 --chrome 0");
  picture vflip = encode(" --hflip 0 --vflip 1 --rotate 0 --chrome 0");
  picture rotated = encode(" --hflip 0 --vflip 0 --rotate 1 --chrome 0");
  picture mono = encode(" --hflip 0 --vflip 0 --rotate 0 --chrome 1");
  ASSERT_FALSE(plain.planes.empty());
  auto same = [](int x, int r) { return std::pair<int, int>(x, r); };
  auto mirror = [&](int x, int r) { return std::pair<int, int>(w - 1 - x, r); };
  auto upside = [&](int x, int r) { return std::pair<int, int>(x, h - 1 - r); };
  // A flipped picture is the plain one mirrored (up to coding noise) and
  // clearly not the plain one itself.
  EXPECT_LT(luma_difference(hflip, plain, mirror), 3.0);
  EXPECT_GT(luma_difference(hflip, plain, same), 10.0);
  EXPECT_LT(luma_difference(vflip, plain, upside), 3.0);
  EXPECT_GT(luma_difference(vflip, plain, same), 10.0);
  EXPECT_GT(luma_difference(rotated, plain, same), 10.0);
  EXPECT_GT(luma_difference(rotated, plain, mirror), 10.0);
  // Monochrome: the same luma, neutral chroma.
  EXPECT_LT(luma_difference(mono, plain, same), 3.0);
  size_t luma = size_t(w) * h;
  int off_grey = 0, tinted = 0;
  for (size_t i = luma; i < mono.planes.size(); ++i) {
    off_grey += std::abs(int(uint8_t(mono.planes[i])) - 128) > 2;
    tinted += std::abs(int(uint8_t(plain.planes[i])) - 128) > 2;
  }
  EXPECT_EQ(off_grey, 0);
  EXPECT_GT(tinted, int(luma / 4));
}

}  // namespace
