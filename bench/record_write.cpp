// Recording cost: CPU seconds per recorded Gbit of MPEG-TS chunks handed to
// the recorder (producer copy into the queue, the writer thread's one write
// per chunk, the emulated disk's accounting), against the floor of one
// write() per chunk of the same size to a file on the same file system, in
// the same run. Usage: bench_record_write [MiB per run] [runs]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/config/box_config.h"
#include "core/config/config_io.h"
#include "core/log.h"
#include "outputs/cycle_steps.h"
#include "outputs/muxer_slot.h"
#include "outputs/record/disk_writer.h"
#include "outputs/record/record_status.h"
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_disk.h"
#include "platform/paths.h"

namespace {

constexpr size_t chunk = 7 * 188;  // what the TS output writes at a time

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t dir_bytes(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

std::vector<uint8_t> make_chunk() {
  std::vector<uint8_t> c(chunk);
  for (size_t i = 0; i < chunk; ++i) c[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 31);
  return c;
}

// One write per chunk to a plain file: the cost recording cannot go below.
double floor_run(const std::string& dir, uint64_t bytes, const std::vector<uint8_t>& c) {
  std::string path = dir + "/floor.ts";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  double t0 = cpu_seconds();
  for (uint64_t done = 0; done < bytes; done += chunk)
    if (::write(fd, c.data(), chunk) != ssize_t(chunk)) break;
  ::close(fd);
  double used = cpu_seconds() - t0;
  ::unlink(path.c_str());
  return used;
}

// The recorder's path: the output's write callback, the queue, the writer.
double record_run(const std::string& disk_dir, uint64_t bytes, const std::vector<uint8_t>& c, uint64_t& written) {
  box_config& box = box_cfg();
  uint64_t before = dir_bytes(disk_dir);
  record_state().record_file_start_pts = 1;
  stop_recording();  // a new file at the first chunk
  double t0 = cpu_seconds();
  for (uint64_t done = 0; done < bytes; done += chunk) {
    // Hold back like a real stream would rather than overflow the queue.
    while (disk_writer::instance().queued_bytes() > (8u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    record_write_ts(0, c.data(), chunk);
  }
  while (!disk_writer::instance().queue_empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double used = cpu_seconds() - t0;
  written = dir_bytes(disk_dir) - before;
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string root = std::filesystem::temp_directory_path() / ("bench-record-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root + "/tmp/disk");
  platform::set_box_root_for_tests(root);
  log_set_threshold(1);
  config_set_defaults();
  box_config& box = box_cfg();
  box.file_record_type = 0;
  box.cycle_record = 1;
  box.no_record_no_sig = 0;
  emu::install_disk();
  emu::disk_insert(emu::disk_usb, uint64_t(64) << 30);
  disk_init();
  for (int i = 0; i < 2000 && record_state().recording != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (record_state().recording != 1) {
    std::fprintf(stderr, "recording did not start\n");
    return 1;
  }
  std::vector<uint8_t> c = make_chunk();
  uint64_t bytes = mib << 20;
  std::vector<double> rec, flo;
  std::printf("record write: %llu MiB per run in %zu-byte chunks, %d runs, root %s\n",
              static_cast<unsigned long long>(mib), chunk, runs, root.c_str());
  for (int r = 0; r < runs; ++r) {
    uint64_t written = 0;
    uint64_t handed = (bytes + chunk - 1) / chunk * chunk;  // whole chunks
    double gbit = double(handed) * 8 / 1e9;
    double f = floor_run(root + "/tmp", bytes, c) / gbit;
    double w = record_run(root + "/tmp/disk", bytes, c, written) / gbit;
    flo.push_back(f);
    rec.push_back(w);
    std::printf("  run %d: recorder %.3f CPU-s/Gbit, floor %.3f CPU-s/Gbit, ratio %.2f, %llu of %llu bytes on the disk\n",
                r + 1, w, f, w / f, static_cast<unsigned long long>(written), static_cast<unsigned long long>(handed));
    for (const auto& e : std::filesystem::directory_iterator(root + "/tmp/disk")) std::filesystem::remove(e.path());
    emu::disk_recount();
  }
  std::sort(rec.begin(), rec.end());
  std::sort(flo.begin(), flo.end());
  std::printf("median: recorder %.3f CPU-s/Gbit, floor %.3f CPU-s/Gbit, ratio %.2f\n", rec[rec.size() / 2],
              flo[flo.size() / 2], rec[rec.size() / 2] / flo[flo.size() / 2]);
  disk_writer::shutdown_for_tests();
  std::filesystem::remove_all(root);
  return 0;
}
