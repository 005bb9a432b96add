// The blocking bitstream capture loop of each encoding cycle (main thread).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct capture_context {
  int fd = -1;                   // /dev/iav, -1 when not open
  const uint8_t* bsb = nullptr;  // mapped over twice its length
  uint32_t bsb_length = 0;
};

// The capture loop on the run flag, which is always capture_running: it is
// set through capture_enter_loop so a restart asked for during the encoder
// set-up is not lost. Returns when the
// flag is cleared or the no-signal state changes; true when the loop ran,
// false when the device or the bitstream buffer could not be set up.
bool capture_encoded_streams(std::atomic<bool>& run_flag);

// One capture step: 0 when a descriptor was fetched and released, -1 otherwise.
int write_stream(capture_context& ctx);

bool is_capture_running();
