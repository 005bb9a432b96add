// GB28181 publishing: one client-library instance for input group 0, created
// when an encoding cycle starts with gb28181_enable set and deleted when it ends.
#pragma once
#include <cstddef>
#include <cstdint>

// Main thread, from muxer_start after every stream started / from muxer_stop.
void start_gb28181(int group);
void stop_gb28181(int group);

// Main thread, inside a cycle: every video frame of every stream (only the
// chosen stream's frames go out) and every G.711 frame of the group.
void gb28181_push_video(int index, const uint8_t* data, size_t length, int kind, uint64_t pts);
void gb28181_push_audio(int group, const uint8_t* data, size_t length, uint64_t pts);

// The state the client library reports for the instance (the only one is
// group 0's, whichever index is asked); its value for "no instance" when none
// runs. Any thread.
int muxer_get_gb28181_state(int index);

// What the status report shows of the instance. Any thread.
struct gb28181_counters_view {
  bool instance = false;
  bool registered = false;
  int state = 0;
  uint64_t video_pushed = 0;  // since the process started
  uint64_t audio_pushed = 0;
};
gb28181_counters_view gb28181_counters();
