// The start-up gate shared by the capture loop and the audio capture thread.
#include "core/startup_gate.h"

std::atomic<bool> startup_gate{false};
std::atomic<int> startup_frame_count{0};

void arm_startup_gate() {
  startup_gate.store(true, std::memory_order_release);
  startup_frame_count.store(0, std::memory_order_release);
}

bool startup_gate_pass_video(int stream) {
  // The count is tested before this frame is added: stream-0 frames 1 to 11 see 0 to 10 and are
  // held, the twelfth sees 11 and opens the gate. Frames of other streams test the gate but do not
  // advance the count.
  if (startup_frame_count.load(std::memory_order_acquire) > 10) startup_gate.store(false, std::memory_order_release);
  if (stream == 0) startup_frame_count.fetch_add(1, std::memory_order_acq_rel);
  return !startup_gate.load(std::memory_order_acquire);
}

bool startup_gate_pass_audio(bool audio_only) {
  // Audio alone opens the gate itself instead of waiting for the stream-0 count; otherwise this
  // side only reads it.
  if (audio_only) startup_gate.store(false, std::memory_order_release);
  return !startup_gate.load(std::memory_order_acquire);
}
