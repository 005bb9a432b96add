// The board's audio input as a person drives it from the control socket:
//   audio status            counters of the tone plugin
//   audio overrun           the next read of the capture reports an overrun
//   audio stall <ms>        the input delivers nothing for that long
//   audio open_fail <n>     the next n opens of the device fail
//   audio period <frames>   the device grants only this period (0: any)
//   audio jitter <ms>       each period's reported delay exceeds the frames
//                           waiting by 0 to twice this, anew every period, so
//                           the capture times jitter by +-ms (0: exact)
// The knobs live in the control block that the plugin maps (see
// platform/host/alsa/emu_audio_control.h); it is mapped per command.
#include "platform/host/alsa/emu_audio_control.h"
#include "platform/host/asound_conf.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/paths.h"

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {
namespace {

class control_block {
 public:
  control_block() {
    platform::make_parent_dirs(platform::audio_control_path());
    int fd = ::open(platform::audio_control_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_size >= off_t(sizeof(emu_audio_control)) ||
                                  ::ftruncate(fd, off_t(sizeof(emu_audio_control))) == 0)) {
      void* p = ::mmap(nullptr, sizeof(emu_audio_control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) c_ = static_cast<emu_audio_control*>(p);
    }
    ::close(fd);
  }
  ~control_block() {
    if (c_) ::munmap(c_, sizeof(emu_audio_control));
  }
  control_block(const control_block&) = delete;
  control_block& operator=(const control_block&) = delete;
  emu_audio_control* get() const { return c_; }

 private:
  emu_audio_control* c_ = nullptr;
};

template <typename T>
T load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}
template <typename T>
void store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_SEQ_CST);
}

bool parse_count(std::istringstream& in, long low, long high, long& value) {
  std::string text;
  if (!(in >> text)) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return end && *end == '\0' && value >= low && value <= high;
}

std::string audio_command(const std::string& args, bool& ok) {
  static const char* usage =
      "usage: audio status | overrun | stall <ms> | open_fail <n> | period <frames> | jitter <ms>";
  std::istringstream in(args);
  std::string what;
  in >> what;
  control_block block;
  emu_audio_control* c = block.get();
  if (!c) {
    ok = false;
    return "audio control block unavailable";
  }
  long value = 0;
  if (what == "status" || what.empty()) {
    std::ostringstream s;
    s << "audio opens=" << load(c->opens) << " refused=" << load(c->refused_opens) << " reads=" << load(c->reads)
      << " frames=" << load(c->frames) << " xruns=" << load(c->xruns) << " stalls=" << load(c->stalls)
      << " rate=" << load(c->rate) << " period=" << load(c->period) << " open=" << load(c->open_now)
      << " open_fail=" << load(c->open_fail) << " forced_period=" << load(c->period_frames)
      << " jitter_ms=" << load(c->jitter_ms);
    return s.str();
  }
  if (what == "overrun") {
    __atomic_add_fetch(&c->overrun_seq, 1, __ATOMIC_SEQ_CST);
    return "audio overrun requested";
  }
  if (what == "stall" && parse_count(in, 1, 60000, value)) {
    store(c->stall_ms, int32_t(value));
    __atomic_add_fetch(&c->stall_seq, 1, __ATOMIC_SEQ_CST);
    return "audio stall " + std::to_string(value) + " ms";
  }
  if (what == "open_fail" && parse_count(in, 0, 1000000, value)) {
    store(c->open_fail, int32_t(value));
    return "audio open_fail " + std::to_string(value);
  }
  if (what == "period" && parse_count(in, 0, 262144, value)) {
    store(c->period_frames, uint32_t(value));
    return "audio period " + std::to_string(value);
  }
  if (what == "jitter" && parse_count(in, 0, 1000, value)) {
    store(c->jitter_ms, uint32_t(value));
    return "audio jitter " + std::to_string(value) + " ms";
  }
  ok = false;
  return usage;
}

}  // namespace

void install_audio() { add_control_command("audio", audio_command); }

uint64_t audio_plugin_cpu_ns() {
  control_block block;
  return block.get() ? load(block.get()->cpu_ns) : 0;
}

}  // namespace emu
