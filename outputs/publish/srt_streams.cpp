// The streams' SRT outputs: listeners fed from the routing, callers behind the "srt" threads.
#include "outputs/publish/srt_streams.h"

#include <atomic>
#include <string>

#include "core/config/config.h"
#include "outputs/publish/srt_muxer.h"
#include "outputs/publish_threads.h"
#include "platform/clock.h"

namespace {
constexpr int stream_count = 9;
constexpr int64_t reopen_gap_ms = 1000;

bool valid(int index) { return index >= 0 && index < stream_count; }

std::atomic<bool> muxers_made{false};

// Listeners 0..8, callers 9..17, made (and the library started) on first
// use. Never destroyed: a late accept thread may still use its object while
// the process ends.
srt_muxer* all_muxers() {
  static srt_muxer* muxers = [] {
    auto* m = new srt_muxer[2 * stream_count];
    muxers_made = true;
    return m;
  }();
  return muxers;
}

// Main thread only: whether and when a listener last failed to open.
bool open_failed[stream_count] = {};
int64_t failed_open_ms[stream_count] = {};

int open_listener(int index) {
  const stream_config& s = group_cfg().streams[index];
  std::string uri = config_text(s.srt_listener_uri);
  int r = stream_srt_listener(index).open(true, index, uri.c_str(), int(s.srt_port));
  open_failed[index] = r != 0;
  failed_open_ms[index] = platform::monotonic_ms();
  return r;
}

class caller_port : public srt_caller_port {
 public:
  int send(int index, const uint8_t* data, size_t len) override {
    return valid(index) ? stream_srt_caller(index).send(data, len) : -2;
  }
  void close(int index) override {
    if (valid(index)) stream_srt_caller(index).close();
  }
  int open_caller(int index, const std::string& uri, int default_port) override {
    return valid(index) ? stream_srt_caller(index).open(false, index, uri.c_str(), default_port) : -1;
  }
};
}  // namespace

srt_muxer& stream_srt_listener(int index) { return all_muxers()[index]; }
srt_muxer& stream_srt_caller(int index) { return all_muxers()[stream_count + index]; }

void srt_start_stream(int index) {
  if (!valid(index) || !group_cfg().streams[index].srt_enable) return;
  open_listener(index);
}

void srt_stop_stream(int index) {
  if (!valid(index) || !muxers_made) return;  // nothing was ever opened
  stream_srt_listener(index).close();
  stream_srt_caller(index).close();
  open_failed[index] = false;
}

void srt_listener_send(int index, const uint8_t* data, size_t length) {
  if (!valid(index) || !config_number(group_cfg().streams[index].srt_enable)) return;
  srt_muxer& listener = stream_srt_listener(index);
  if (open_failed[index] && platform::monotonic_ms() - failed_open_ms[index] < reopen_gap_ms) return;
  if (listener.send(data, length) == 0) return;
  listener.close();
  open_listener(index);
}

int muxer_get_srt_state(int index) {
  return valid(index) && muxers_made ? stream_srt_caller(index).status() : -1;
}

void install_srt_caller_port() {
  static caller_port port;
  set_srt_caller_port(&port);
}
