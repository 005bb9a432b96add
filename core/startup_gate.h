// The start-up gate: after each arming, video and audio are held back until
// the twelfth stream-0 frame, so outputs start on a settled encoder.
#pragma once
#include <atomic>

extern std::atomic<bool> startup_gate;
extern std::atomic<int> startup_frame_count;

// Main thread, before the encoder starts.
void arm_startup_gate();
// Applies the gate rule to one video frame; true when the frame may pass.
bool startup_gate_pass_video(int stream);
// Applies the gate rule to one audio period; true when it may pass.
bool startup_gate_pass_audio(bool audio_only);
