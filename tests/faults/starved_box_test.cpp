// A box starved of CPU: stopped and continued again and again, then pinned to
// one core that a busy loop shares with it, while clients read its fMP4 and
// FLV streams and it records MP4 files. It lives through it, libavformat
// never sees a packet it complains of, every stream and file decodes, and
// the audio that waited in the device while the box was stopped keeps the
// times it was captured at.
#include "core/file_util.h"
#include "tests/faults/fault_box.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <signal.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The pictures ffmpeg decodes from a file, and what it said while decoding.
struct decoded {
  long pictures = 0;
  std::string complaints;
};

decoded decode(const std::string& path) {
  decoded d;
  std::string out;
  int rc = run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-f", "framecrc", "-"},
                           out, 180);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0,", 0) == 0) ++d.pictures;
    else if (!line.empty() && line[0] != '#') d.complaints += line + "\n";
  }
  if (rc != 0) d.complaints += "ffmpeg exit " + std::to_string(rc) + "\n";
  return d;
}

// Audio packets of a file that follow the one before by less than half a
// frame (1024 samples at 48 kHz): frames squeezed together by timestamps
// that tell when they were read instead of when they were captured.
int squeezed_audio(const std::string& path) {
  std::string out;
  run_and_capture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time", "-of",
                   "csv=p=0", path},
                  out, 60);
  std::istringstream lines(out);
  int squeezed = 0;
  bool have = false;
  double last = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    double t = std::atof(line.c_str());
    if (have && t - last < 0.0107) ++squeezed;
    last = t;
    have = true;
  }
  return squeezed;
}

// What a client that stops reading holds is cut wherever the read ended: the
// readers below keep only whole fragments and whole tags, as a player that
// was closed mid-fragment would have played them.
uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}

// Up to the last whole top-level box, and a fragment's header only with its data.
std::string whole_fmp4_fragments(const std::string& b) {
  size_t at = 0, keep = 0;
  while (at + 8 <= b.size()) {
    uint64_t size = be32(b, at);
    if (size == 1 && at + 16 <= b.size()) size = uint64_t(be32(b, at + 8)) << 32 | be32(b, at + 12);
    if (size < 8) return b;  // not a box: left whole for the decoder to judge
    if (at + size > b.size()) break;
    if (b.compare(at + 4, 4, "moof") != 0) keep = at + size;
    at += size;
  }
  return b.substr(0, keep);
}

// The header and the tags that came whole, each with the size word after it.
std::string whole_flv_tags(const std::string& b) {
  size_t at = 13, keep = std::min(b.size(), size_t(13));
  while (at + 11 <= b.size()) {
    size_t size = 11 + (be32(b, at) & 0xffffff) + 4;
    if (at + size > b.size()) break;
    keep = at += size;
  }
  return b.substr(0, keep);
}

// A busy loop of our own on one core, stopped by its pid.
struct busy_loop {
  child_process proc;
  explicit busy_loop(int cpu) {
    proc.start({"taskset", "-c", std::to_string(cpu), "sh", "-c", "while :; do :; done"}, {}, "/dev/null");
  }
  ~busy_loop() { proc.stop(); }
};

TEST(starved_box, outputs_and_recordings_decode_after_the_box_was_starved) {
  fault_box box;
  // Audio frames stamped straight from the capture times (no smoothing), so
  // what the outputs carry is what the capture thread said.
  ASSERT_TRUE(box.start("g0_s0_venc_codec:96\ng0_s0_http_fmp4_enable:1\ng0_s0_http_flv_enable:1\n"
                        "cycle_record:1\nfile_record_type:9\nfile_split_time:10\nav_sync_strategy:0\n"))
      << box.proc.output();
  ASSERT_EQ(emu_socket_request(box.root, "disk insert 4G"), "ok usb disk inserted");
  stream_reader fmp4(box.http_port, "/0.mp4");
  stream_reader flv(box.http_port, "/0.flv");
  std::this_thread::sleep_for(3s);

  // Stopped for 0.3 to 1.5 s at a time, with a second or two to catch up.
  const int stops_ms[] = {300, 1500, 700, 1200, 500, 900};
  for (int ms : stops_ms) {
    ASSERT_EQ(::kill(box.proc.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_EQ(::kill(box.proc.pid, SIGCONT), 0);
    std::this_thread::sleep_for(1500ms);
  }
  // Then every thread of the box on one core, taken by a busy loop as well.
  int cpu = sched_getcpu() >= 0 ? sched_getcpu() : 0;
  std::string out;
  ASSERT_EQ(run_and_capture({"taskset", "-a", "-p", "-c", std::to_string(cpu), std::to_string(box.proc.pid)}, out), 0)
      << out;
  {
    busy_loop hog(cpu);
    std::this_thread::sleep_for(12s);
  }
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(box.proc.running()) << box.proc.output();
  fmp4.stop();
  flv.stop();
  box.proc.stop();

  std::string log = box.proc.output();
  for (const char* complaint : {"Assertion", "is out of range", "pts has no value", "non monotonically", "pts ("})
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint;

  std::vector<std::string> files;
  for (auto [name, reader, whole] : {std::tuple{"live.mp4", &fmp4, whole_fmp4_fragments(fmp4.body())},
                                      std::tuple{"live.flv", &flv, whole_flv_tags(flv.body())}}) {
    // Only a piece of the last fragment or tag may be left out, never a run
    // of the stream after a size that went wrong.
    EXPECT_LT(reader->body().size() - whole.size(), size_t(1) << 20) << name;
    std::string path = box.root + "/" + name;
    std::ofstream(path, std::ios::binary) << whole;
    files.push_back(path);
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(box.root + "/tmp/disk", ec))
    if (e.path().extension() == ".mp4") files.push_back(e.path().string());
  EXPECT_GE(files.size(), 4u) << "no recordings";
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    decoded d = decode(f);
    EXPECT_GT(d.pictures, 30);
    EXPECT_EQ(d.complaints, "");
    EXPECT_EQ(squeezed_audio(f), 0);
  }
}

}  // namespace
