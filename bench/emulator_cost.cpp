// The emulated encoder's own cost: CPU to encode a format's loop once, then
// CPU and memory per stream while it replays in real time and a reader takes
// and releases every descriptor (what the capture loop costs the driver).
// Later benchmarks subtract these figures from what they measure.
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/iav.h"
#include "platform/paths.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace platform;
namespace ib = platform::iav_block;

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct format_row {
  const char* name;
  const char* option;  // test_encode codec option and size
  int fps;
  int kbps;
  const char* rate;  // rate-control options, followed by the rate per input frame rate
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  char root[] = "/tmp/encoderd-bench-XXXXXX";
  if (!::mkdtemp(root)) return 1;
  set_box_root_for_tests(root);
  std::ofstream(std::string(root) + "/config1.lua") << "vin = { width = 1920, height = 1080, fps = 50 }\n";
  // One stream of each codec and rate-control mode at 1080p30, the firmware's
  // usual main stream, then a smaller one for scale.
  const format_row rows[] = {
      {"h264 1920x1080 30fps cbr 8000k", "-h 1920x1080", 30, 8000, "--cbr-stable-br-adjust 1 --bc cbr --bitrate "},
      {"h264 1920x1080 30fps vbr 8000k", "-h 1920x1080", 30, 8000, "--bc vbr --vbr-bitrate 0~"},
      {"h265 1920x1080 30fps cbr 4000k", "-H 1920x1080", 30, 4000, "--cbr-stable-br-adjust 1 --bc cbr --bitrate "},
      {"h265 1920x1080 30fps vbr 4000k", "-H 1920x1080", 30, 4000, "--bc vbr --vbr-bitrate 0~"},
      {"mjpeg 1920x1080 30fps", "-m 1920x1080", 30, 8000, "--quality 90 --bc cbr --bitrate "},
      {"h264 640x360 30fps cbr 1000k", "-h 640x360", 30, 1000, "--cbr-stable-br-adjust 1 --bc cbr --bitrate "},
  };
  std::printf("%-32s %14s %16s %14s %16s\n", "stream", "loop encode s", "replay cpu s/s", "Mbit/s out", "process rss MB");
  for (const auto& r : rows) {
    emu::driver::instance().reset();
    int fd = iav_open("/dev/iav");  // also brings the emulator's command rules up
    std::string setup;
    if (run_command_output("/usr/local/bin/test_encode --enc-raw-yuv 0 --resource-cfg ./config1.lua", setup) != 0) {
      std::fprintf(stderr, "%s", setup.c_str());
      return 1;
    }
    // Frame factor against the 50 fps input; bit-rate per input rate.
    std::string rate = r.rate + std::to_string(uint64_t(r.kbps) * 1000 * 50 / r.fps);
    std::string cmd = "/usr/local/bin/test_encode -S 0 " + std::string(r.option) + " --frame-factor " +
                      std::to_string(r.fps) + "/50 " + rate + " -N " + std::to_string(r.fps);
    std::string out;
    double t0 = cpu_seconds();
    if (run_command_output(cmd, out) != 0 || run_command_output("/usr/local/bin/test_encode -S 0 -e", out) != 0) {
      std::fprintf(stderr, "%s: %s", r.name, out.c_str());
      return 1;
    }
    // The first descriptor arrives once the loop is encoded.
    uint8_t block[ib::desc_size];
    auto query = [&] {
      std::memset(block, 0, sizeof block);
      put_u32(block, ib::desc_want_stream, 0xffffffffu);
      put_u32(block, ib::desc_wait_ms, 1000);
      return iav_request(fd, IAV_IOC_QUERY_DESC, block) == 0;
    };
    while (!query()) {
    }
    double encode = cpu_seconds() - t0;
    iav_request(fd, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame);
    double t1 = cpu_seconds();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t bytes = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (!query()) continue;
      bytes += get_u32(block, ib::desc_size_field);
      iav_request(fd, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame);
    }
    double replay = (cpu_seconds() - t1) / seconds;
    long rss = rss_kb();
    std::printf("%-32s %14.3f %16.4f %14.2f %16.1f\n", r.name, encode, replay, double(bytes) * 8 / 1e6 / seconds,
                double(rss) / 1024);
    iav_close(fd);
  }
  emu::driver::instance().reset();
  std::string dir = root;
  ::unlink((dir + "/config1.lua").c_str());
  ::unlink((dir + "/commands.log").c_str());
  ::rmdir(root);
  return 0;
}
