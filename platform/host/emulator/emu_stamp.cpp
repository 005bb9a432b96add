// Hand-off stamps of the emulated encoder's pictures.
#include "platform/host/emulator/emu_stamp.h"

#include "platform/host/emulator/emu_board_cpu.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace emu {
namespace {

// -1: as the environment says; else what a test set.
std::atomic<int> stamps_set{-1};

}  // namespace

bool picture_stamps() {
  static const bool from_environment = [] {
    const char* v = std::getenv("ENCODERD_EMU_STAMP");
    return v && std::strcmp(v, "1") == 0;
  }();
  int set = stamps_set.load();
  return set >= 0 ? set != 0 : from_environment;
}

void set_picture_stamps(bool on) { stamps_set = on ? 1 : 0; }

std::vector<uint8_t> stamp_sei(bool h265, size_t& stamp_at) {
  std::vector<uint8_t> nal;
  if (h265) {
    nal = {39 << 1, 0x01};  // prefix SEI
  } else {
    nal = {0x06};
  }
  nal.push_back(5);  // user data unregistered
  nal.push_back(uint8_t(sizeof stamp_uuid + stamp_bytes));
  nal.insert(nal.end(), stamp_uuid, stamp_uuid + sizeof stamp_uuid);
  stamp_at = nal.size();
  nal.insert(nal.end(), stamp_bytes, 0x80);
  nal.push_back(0x80);  // trailing bits
  return nal;
}

namespace {
// Notes not yet written out; the driver's lock guards them.
struct entry {
  uint64_t stamp_us;
  int64_t at_us;
};
std::vector<entry> pending;
}  // namespace

void note_picture_entry(uint64_t stamp_us, int64_t at_us) {
  // Called under the driver's lock, on the box's own capture thread: a note
  // is kept as it is, and every 32 (about a quarter of a second of the box's
  // streams) are written out as text, counted as the board's work, since
  // only a bench run makes them.
  pending.push_back({stamp_us, at_us});
  if (pending.size() < 32) return;
  board_cpu_scope board;
  std::string text;
  char line[48];
  for (const entry& e : pending) {
    int n = std::snprintf(line, sizeof line, "%llu %lld\n", static_cast<unsigned long long>(e.stamp_us),
                          static_cast<long long>(e.at_us));
    if (n > 0) text.append(line, size_t(n));
  }
  pending.clear();
  std::string path = platform::box_path(picture_entry_log);
  platform::make_parent_dirs(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // A failed write loses a bench a few pictures; nothing else reads it.
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
  }
}

void drop_picture_entries() { pending.clear(); }

int64_t stamp_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace emu
