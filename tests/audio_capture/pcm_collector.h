// What the ALSA capture thread hands to the PCM router, as an encoder queue
// would see it: every period with its arrival time and timestamp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct captured_period {
  int64_t arrived_us = 0;  // steady clock
  uint64_t pts = 0;        // 90 kHz
  std::vector<int16_t> samples;  // interleaved left, right
};

// Installs the collecting push_audio_pcm hook and forgets what came before.
void collector_reset();
std::vector<captured_period> collected();
size_t collected_count();
// The capture thread is held up for ms inside the hook at the next period
// (as a starved thread would be), so later ones wait in the device.
void hold_capture_once(int ms);
// Waits until at least n periods came; false after timeout_ms.
bool wait_for_periods(size_t n, int timeout_ms);
int64_t steady_us();

// Sign changes of one channel (0 left, 1 right) across the periods, per
// second of audio at the given rate.
double crossings_per_second(const std::vector<captured_period>& periods, int channel, unsigned rate);
// One field ("rate", "opens", ...) of the emulator's "audio status" reply.
long audio_status(const std::string& field);
