// Hand-off stamps of the emulated encoder's pictures.
#include "platform/host/emulator/emu_stamp.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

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

int64_t stamp_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace emu
