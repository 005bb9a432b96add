// Publishing threads of the RTMP/RTSP push, the SRT caller and the HLS upload.
#include "outputs/publish_threads.h"

#include "core/config/config.h"
#include "core/log.h"
#include "core/stats.h"
#include "core/thread_registry.h"
#include "outputs/publish/push_check.h"
#include "outputs/publish_queue.h"
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace {
constexpr int stream_count = 9;
// A wait on an empty queue wakes for a new item at once; the time-out only
// bounds how late a cleared run flag is seen.
constexpr int queue_wait_ms = 100;
constexpr int probe_turn_ms = 10;
constexpr int srt_default_port = 9000;

std::atomic<push_slot_port*> push_port{nullptr};
std::atomic<srt_caller_port*> srt_port{nullptr};
std::atomic<hls_upload_port*> hls_port{nullptr};
std::atomic<void (*)(int, int)> panel_hook{nullptr};

using run_flag = std::shared_ptr<std::atomic<bool>>;

// A thread that can be waited for with a time limit.
struct timed_thread {
  std::thread thread;
  std::future<void> done;
};

// One per stream. Each start gives the threads a fresh run flag, so a thread
// left running after a stop never resumes when the stream starts again.
struct stream_threads {
  run_flag run;
  timed_thread rtmp, srt, hls;
  std::atomic<int> rtmp_state{0};
};

stream_threads& threads_of(int index) {
  static stream_threads* all = new stream_threads[stream_count];  // outlives late threads
  return all[index];
}

bool valid(int index) { return index >= 0 && index < stream_count; }

void touch_panel(int index, int state) {
  if (auto hook = panel_hook.load()) hook(index, state);
}

// Push statistics run on 90 kHz windows; chunks and segments carry no media
// time, so they are counted on the monotonic clock.
uint64_t now_90khz() { return uint64_t(platform::clock().monotonic_us()) * 9 / 100; }

void rtmp_thread(int index, run_flag run) {
  set_thread_name_n("rtmp", index, false);
  push_speed_add(0, 0, index, push_speed_rtmp);
  auto& queue = publish_queues(index).rtmp;
  // Probe first (at 0.8 s, then every 1000 turns of 10 ms) until the target answers.
  bool reachable = false;
  for (int turn = 0; run->load() && !reachable; ++turn) {
    platform::sleep_ms(probe_turn_ms);
    if (!run->load()) break;
    if (turn % 1000 != 79) continue;
    touch_panel(index, 0);
    auto* port = push_port.load();
    std::string url = port ? port->url(index) : std::string();
    reachable = check_push_url(url.c_str()) && run->load();
  }
  // Frames queued while probing go out first, oldest first.
  varn::shared_buffer item;
  while (run->load()) {
    if (queue.pop_wait(item, queue_wait_ms)) write_rtmp_packet(index, item);
  }
  push_speed_add(0, 0, index, push_speed_rtmp);
  unregister_thread(false);
}

void srt_thread(int index, run_flag run) {
  set_thread_name_n("srt", index, false);
  push_speed_add(0, 0, index, push_speed_srt);
  auto& queue = publish_queues(index).srt;
  varn::shared_buffer chunk;
  while (run->load()) {
    if (!queue.pop_wait(chunk, queue_wait_ms)) continue;
    auto* port = srt_port.load();
    // The caller connects only after its first send fails, so the first chunk
    // of a cycle is lost.
    int r = port ? port->send(index, chunk.data(), chunk.size()) : -1;
    if (r == 0) {
      push_speed_add(uint32_t(chunk.size()), now_90khz(), index, push_speed_srt);
      continue;
    }
    if (port) port->close(index);
    if (!run->load()) break;
    platform::sleep_ms(1000);
    if (port && run->load())
      port->open_caller(index, config_text(group_cfg().streams[index].srt_publish_uri), srt_default_port);
  }
  push_speed_add(0, 0, index, push_speed_srt);
  unregister_thread(false);
}

void hls_thread(int index, run_flag run) {
  set_thread_name_n("hls.publish", index, false);
  push_speed_add(0, 0, index, push_speed_hls);
  auto& queue = publish_queues(index).hls;
  varn::shared_buffer segment;
  while (run->load()) {
    if (!queue.pop_wait(segment, queue_wait_ms)) continue;
    // An unreachable server is retried every second for the same segment; a
    // refused upload drops the segment and the connection.
    for (;;) {
      auto* port = hls_port.load();
      int opened = port ? port->open(index, config_text(group_cfg().streams[index].hls_publish_uri)) : -1;
      if (opened >= 0) {
        if (port->send(index, segment) < 0)
          port->close(index);
        else
          push_speed_add(uint32_t(segment.size()), now_90khz(), index, push_speed_hls);
        break;
      }
      if (!run->load()) break;
      platform::sleep_ms(1000);
    }
  }
  push_speed_add(0, 0, index, push_speed_hls);
  unregister_thread(false);
}

void start_thread(timed_thread& t, const char* name, int index, void (*body)(int, run_flag), const run_flag& run) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  try {
    t.thread = std::thread([body, index, run, finished = std::move(finished)]() mutable {
      body(index, run);
      finished.set_value();
    });
    t.done = std::move(done);
  } catch (const std::system_error&) {
    log_error("muxer_manager.%s.%d cannot start", name, index);
  }
}

void stop_thread(timed_thread& t, const char* name, int index, int limit_s) {
  if (!t.thread.joinable()) return;
  if (t.done.wait_for(std::chrono::seconds(limit_s)) == std::future_status::ready) {
    t.thread.join();
  } else {
    log_info("muxer_manager.%s.%d is running", name, index);
    t.thread.detach();
  }
  t = timed_thread();
}
}  // namespace

void set_push_slot_port(push_slot_port* port) { push_port.store(port); }
void set_srt_caller_port(srt_caller_port* port) { srt_port.store(port); }
void set_hls_upload_port(hls_upload_port* port) { hls_port.store(port); }
void set_publish_panel_hook(void (*hook)(int, int)) { panel_hook.store(hook); }

void publish_start_stream(int index, const publish_threads_wanted& wanted) {
  if (!valid(index)) return;
  stream_threads& t = threads_of(index);
  // A start without a stop in between would replace running threads.
  if (t.rtmp.thread.joinable() || t.srt.thread.joinable() || t.hls.thread.joinable()) publish_stop_stream(index);
  t.run = std::make_shared<std::atomic<bool>>(true);
  if (wanted.rtmp) start_thread(t.rtmp, "rtmp_thread", index, rtmp_thread, t.run);
  if (wanted.srt) start_thread(t.srt, "srt_thread", index, srt_thread, t.run);
  if (wanted.hls) start_thread(t.hls, "hls_thread", index, hls_thread, t.run);
}

void publish_stop_stream(int index) {
  if (!valid(index)) return;
  stream_threads& t = threads_of(index);
  if (t.run) t.run->store(false);
  stop_thread(t.rtmp, "rtmp_thread", index, 5);
  stop_thread(t.srt, "srt_thread", index, 5);
  stop_thread(t.hls, "hls_thread", index, 15);
  publish_queues(index).rtmp.clear();
  publish_queues(index).hls.clear();
}

int muxer_get_rtmp_state(int index) { return valid(index) ? threads_of(index).rtmp_state.load() : -1; }

void set_rtmp_state(int index, int state) {
  if (valid(index)) threads_of(index).rtmp_state.store(state);
}

void publish_queue_rtmp_video(int index, const uint8_t* data, size_t len, int kind, uint64_t pts) {
  if (!valid(index)) return;
  auto& queue = publish_queues(index).rtmp;
  if (queue.count() >= rtmp_queue_cap) return;
  auto item = make_rtmp_video_item(index, data, len, kind, pts);
  if (item.ok) push_capped(queue, item.buf, rtmp_queue_cap);
}

void publish_queue_rtmp_audio(int index, const varn::shared_buffer& item) {
  if (valid(index)) push_capped(publish_queues(index).rtmp, item, rtmp_queue_cap);
}

void publish_queue_srt(int index, const uint8_t* data, size_t len) {
  if (!valid(index)) return;
  auto& queue = publish_queues(index).srt;
  if (queue.count() >= srt_queue_cap) return;
  auto item = make_srt_chunk_item(index, data, len);
  if (item.ok) push_capped(queue, item.buf, srt_queue_cap);
}

void muxer_push_hls_segment(int index, const varn::shared_buffer& segment) {
  if (!valid(index) || !group_cfg().streams[index].hls_publish_enable) return;
  push_capped(publish_queues(index).hls, segment, hls_queue_cap);
}

int write_rtmp_packet(int index, const varn::shared_buffer& item) {
  auto* port = push_port.load();
  bool audio = item.media == rtmp_item_audio;
  int r = -1;
  if (port) {
    r = audio ? port->write_audio(index, item.data(), item.size(), item.pts)
              : port->write_video(index, item.data(), item.size(), item.kind, item.pts);
  }
  if (r == 0)
    push_speed_add(uint32_t(item.size()), item.pts, index, push_speed_rtmp);
  else
    publish_queues(index).rtmp.clear();
  // rtmp_state follows the output's main medium only.
  bool main_medium = (port && port->audio_only(index)) ? audio : !audio;
  if (!main_medium) return r;
  threads_of(index).rtmp_state.store(r);
  if (index == 0 || index == 1) touch_panel(index, r == 0);
  return r;
}
