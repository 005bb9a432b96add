// The server hooks of the outputs, with nothing installed until the servers start.
#include "outputs/server_sinks.h"

#include <atomic>
#include <list>
#include <mutex>

namespace {

// One server's installed record: replaced whole, read on every packet without
// a lock. The records are never freed (see the header); neither is the slot,
// as the outputs' threads may still read it while the process exits.
template <class record>
class installed_record {
 public:
  const record& current() const {
    const record* r = installed_.load(std::memory_order_acquire);
    return r ? *r : none_;
  }
  void install(const record& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(r);
    installed_.store(&kept_.back(), std::memory_order_release);
  }

 private:
  const record none_{};
  std::atomic<const record*> installed_{nullptr};
  std::mutex mutex_;
  std::list<record> kept_;
};

installed_record<server_sinks>& rtsp_part() {
  static auto* part = new installed_record<server_sinks>;
  return *part;
}

installed_record<http_sinks>& http_part() {
  static auto* part = new installed_record<http_sinks>;
  return *part;
}

}  // namespace

void install_server_sinks(const server_sinks& s) { rtsp_part().install(s); }

void rtsp_push_rtp(int stream, int is_video, const uint8_t* packet, int length) {
  if (auto f = rtsp_part().current().rtsp_push_rtp) f(stream, is_video, packet, length);
}

void store_sdp(int stream, bool is_video, bool is_ts, const char* text, int length) {
  if (auto f = rtsp_part().current().store_sdp) f(stream, is_video, is_ts, text, length);
}

void install_http_sinks(const http_sinks& s) { http_part().install(s); }

const http_sinks& current_http_sinks() { return http_part().current(); }
