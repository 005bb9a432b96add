// Hand-off stamps: when ENCODERD_EMU_STAMP=1 is set at start-up, every H.264
// and H.265 picture the emulated encoder publishes carries one user-data SEI
// right before its first slice, holding the steady-clock time (microseconds)
// at which the picture was handed to the box. Clients find it by its UUID and
// measure how long the picture took to reach them.
//
// The SEI payload is the UUID, then ten stamp bytes, each 0x80 | seven bits of
// the time, most significant first; no byte of it is zero, so it never needs
// emulation prevention and its size never changes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

constexpr uint8_t stamp_uuid[16] = {0x65, 0x6e, 0x63, 0x6f, 0x64, 0x65, 0x72, 0x64,
                                    0x2d, 0x68, 0x61, 0x6e, 0x64, 0x6f, 0x66, 0x66};
constexpr size_t stamp_bytes = 10;

// Whether pictures are stamped: ENCODERD_EMU_STAMP=1 as read at the first
// call, unless a test set it otherwise.
bool picture_stamps();
void set_picture_stamps(bool on);

// The stamp SEI NAL unit (no start code) holding time zero, and where in it
// the stamp bytes start.
std::vector<uint8_t> stamp_sei(bool h265, size_t& stamp_at);

// Writes a time into the ten stamp bytes at `at`.
inline void write_stamp(uint8_t* at, uint64_t us) {
  for (size_t i = 0; i < stamp_bytes; ++i) at[i] = uint8_t(0x80 | ((us >> (7 * (stamp_bytes - 1 - i))) & 0x7f));
}

// Reads the time back; false when a byte is not a stamp byte.
inline bool read_stamp(const uint8_t* at, uint64_t& us) {
  us = 0;
  for (size_t i = 0; i < stamp_bytes; ++i) {
    if (!(at[i] & 0x80)) return false;
    us = (us << 7) | (at[i] & 0x7f);
  }
  return true;
}

// The steady clock in microseconds, as stamped.
int64_t stamp_clock_us();

// The box's capture loop takes a picture to its outputs when it is handed the
// next frame start of any stream. With stamps on, the driver notes that moment
// for each stamped picture: "<stamp> <moment>" lines (both steady-clock
// microseconds) appended to this box path, a few lines at a time, for a bench
// to pair with what its clients received.
constexpr const char* picture_entry_log = "/tmp/emu_picture_entries";
void note_picture_entry(uint64_t stamp_us, int64_t at_us);
// Forgets the notes not yet written out (a driver reset starts over).
void drop_picture_entries();

}  // namespace emu
