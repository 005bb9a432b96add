// The server hooks of the outputs, with nothing installed until the servers start.
#include "outputs/server_sinks.h"

#include <atomic>
#include <list>
#include <mutex>

namespace {

// Replaced whole between cycles; read on every packet without a lock.
std::atomic<const server_sinks*> installed{nullptr};

const server_sinks& current() {
  static const server_sinks none;
  const server_sinks* s = installed.load(std::memory_order_acquire);
  return s ? *s : none;
}

}  // namespace

void install_server_sinks(const server_sinks& s) {
  // Records are kept for the life of the process: a writer that read the old
  // pointer a moment ago may still be calling through it.
  static std::mutex mutex;
  static std::list<server_sinks> kept;
  std::lock_guard<std::mutex> lock(mutex);
  kept.push_back(s);
  installed.store(&kept.back(), std::memory_order_release);
}

void rtsp_push_rtp(int stream, int is_video, const uint8_t* packet, int length) {
  if (auto f = current().rtsp_push_rtp) f(stream, is_video, packet, length);
}

void store_sdp(int stream, bool is_video, bool is_ts, const char* text, int length) {
  if (auto f = current().store_sdp) f(stream, is_video, is_ts, text, length);
}
