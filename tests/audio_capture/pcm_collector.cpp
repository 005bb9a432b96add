// The collecting PCM hook behind the capture tests.
#include "tests/audio_capture/pcm_collector.h"

#include "capture/audio_path.h"
#include "platform/host/emu_control.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace {
// Guards periods; hold_ms is atomic instead, so collect can read it before taking the lock.
std::mutex mutex;
std::condition_variable arrived;
std::vector<captured_period> periods;
std::atomic<int> hold_ms{0};

void collect(int group, const uint8_t* data, size_t length, uint64_t pts) {
  if (group != 0) return;
  // Taking the value and storing 0 is one step, so a request delays a single period. The sleep
  // comes before the arrival time is read, so arrived_us shows the delay, and before the lock, so
  // collected() is not blocked meanwhile.
  if (int ms = hold_ms.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  captured_period p;
  p.arrived_us = steady_us();
  p.pts = pts;
  p.samples.resize(length / 2);
  std::memcpy(p.samples.data(), data, p.samples.size() * 2);
  std::lock_guard<std::mutex> lock(mutex);
  periods.push_back(std::move(p));
  arrived.notify_all();
}
}  // namespace

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void collector_reset() {
  // Installed once, before the capture thread first runs (the routers read
  // their hooks without a lock).
  static std::once_flag once;
  std::call_once(once, [] { audio_path().push_audio_pcm = collect; });
  std::lock_guard<std::mutex> lock(mutex);
  periods.clear();
}

void hold_capture_once(int ms) { hold_ms.store(ms); }

std::vector<captured_period> collected() {
  std::lock_guard<std::mutex> lock(mutex);
  // The copy is made under the lock, so a test can walk it while more periods arrive.
  return periods;
}

size_t collected_count() {
  std::lock_guard<std::mutex> lock(mutex);
  return periods.size();
}

bool wait_for_periods(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex);
  // Counts from the last collector_reset, not from this call: with n periods already there it
  // returns at once.
  return arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), [n] { return periods.size() >= n; });
}

double crossings_per_second(const std::vector<captured_period>& list, int channel, unsigned rate) {
  long crossings = 0, frames = 0;
  bool have = false, negative = false;
  for (const auto& p : list) {
    for (size_t i = size_t(channel); i < p.samples.size(); i += 2) {
      bool neg = p.samples[i] < 0;
      // The last sign carries over from period to period, so a change at a border counts too. Zero
      // counts as positive. 64 changes in 1024 frames at 48000 give 64 * 48000 / 1024 = 3000 a
      // second.
      if (have && neg != negative) ++crossings;
      negative = neg;
      have = true;
      ++frames;
    }
  }
  return frames ? double(crossings) * rate / double(frames) : 0.0;
}

long audio_status(const std::string& field) {
  std::istringstream in(emu::control("audio status"));
  std::string word;
  while (in >> word) {
    // Comparing the "=" as well keeps "open" from matching the word "opens=3".
    if (word.compare(0, field.size() + 1, field + "=") == 0) return std::stol(word.substr(field.size() + 1));
  }
  return -1;
}
