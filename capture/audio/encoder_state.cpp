// Whether the audio encoders of a group are open in this cycle.
#include "capture/cycle_steps.h"

#include <atomic>

namespace {
std::atomic<bool> encoders_open[2];
}

bool audio_encoders_open(int group) { return group >= 0 && group < 2 && encoders_open[group].load(); }

void set_audio_encoders_open(int group, bool open) {
  if (group >= 0 && group < 2) encoders_open[group].store(open);
}
