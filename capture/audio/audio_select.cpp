// Audio source selection (GPIO 5) and the capture steps of an encoding cycle.
#include "capture/audio/alsa_audio_obtainer.h"
#include "capture/audio/delay_lines.h"
#include "capture/cycle_steps.h"
#include "platform/audio_device.h"
#include "platform/command_runner.h"

// Any nonzero input drives the pin with 0x1; zero drives it with 0x0.
void select_audio_input(int input) {
  platform::run_command(input ? "/usr/local/bin/amba_debug -g 5 -d 0x1" : "/usr/local/bin/amba_debug -g 5 -d 0x0");
}

// The delay lines go in before capture starts, so the first period already finds them. A rate of 0
// becomes 48000, the same fallback frames_per_ms uses to turn buffered bytes into milliseconds.
void start_audio_capture(int sample_rate) {
  install_delay_lines();
  platform::audio_device_prepare();
  alsa_audio_obtainer::instance().start(sample_rate == 0 ? 48000u : uint32_t(sample_rate));
}

void stop_audio_capture() { alsa_audio_obtainer::instance().mute(); }

void park_audio_capture() { alsa_audio_obtainer::instance().park(); }

void end_audio_capture() { alsa_audio_obtainer::instance().stop(); }
