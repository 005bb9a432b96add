// The rate the audio of a group is really captured at: 48000 Hz whenever an
// input other than the video input's embedded audio is selected, else
// ai_samplerate (0 when the input carries no audio).
#pragma once
#include "core/config/config.h"

inline int audio_capture_rate(const group_config& g) {
  return g.aenc_input != 0 ? 48000 : int(g.ai_samplerate);
}
