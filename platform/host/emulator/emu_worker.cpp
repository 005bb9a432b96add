// Encoder worker threads of the emulated SoC.
#include "platform/host/emulator/emu_worker.h"

#include "platform/host/emulator/emu_driver.h"
#include "platform/hwtimer.h"

#include <chrono>
#include <cstdio>
#include <pthread.h>

namespace emu {

stream_worker::stream_worker(driver& owner, const stream_format& format, uint32_t stream_type)
    : owner_(owner), format_(format), type_(stream_type) {
  thread_ = std::thread([this] { run(); });
}

stream_worker::~stream_worker() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void stream_worker::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

void stream_worker::run() {
  char name[16];
  std::snprintf(name, sizeof name, "emu_enc%d", format_.stream);
  ::pthread_setname_np(::pthread_self(), name);

  std::string err;
  auto loop = get_encoded_loop(format_, err);
  if (!loop) {
    std::fprintf(stderr, "emulator: stream %d cannot encode: %s\n", format_.stream, err.c_str());
    return;
  }
  using steady = std::chrono::steady_clock;
  const double interval_s = double(format_.fps_den) / format_.fps_num;
  uint64_t base_pts = platform::hwtimer_ticks();
  steady::time_point base_time = steady::now();
  uint64_t frame = 0;
  bool wait_key = false;
  size_t n = loop->pictures.size();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto due = base_time + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(frame * interval_s));
      wake_.wait_until(lock, due, [this] { return stopping_; });
      if (stopping_) return;
    }
    // Fall back in step after a long stall instead of bursting to catch up.
    if (steady::now() - base_time > std::chrono::duration<double>((frame + 30) * interval_s)) {
      base_pts = platform::hwtimer_ticks();
      base_time = steady::now();
      frame = 0;
    }
    uint64_t pts = base_pts + uint64_t(double(frame) * interval_s * 90000.0 + 0.5);
    const encoded_picture& pic = owner_.frozen() ? loop->pictures[0] : loop->pictures[frame % n];
    ++frame;
    if (wait_key && !pic.key) continue;
    // A refused picture would leave the next delta pictures undecodable, so a
    // drop holds the stream back until its next key picture.
    wait_key = !owner_.publish(format_.stream, type_, pic, pts);
  }
}

}  // namespace emu
