// The input monitor thread and the SDI receiver check.
#include "capture/input_monitor.h"

#include "capture/capture_control.h"
#include "core/config/config.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/iav.h"
#include "platform/input_events.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

bool parse_input_message(const uint8_t* data, size_t length, input_message& m) {
  if (!data || length < input_message_size) return false;
  m.kind = platform::get_u32(data, 16);
  m.width = platform::get_u32(data, 20);
  m.height = platform::get_u32(data, 24);
  m.fps = platform::get_u32(data, 28);
  m.interlaced = platform::get_u32(data, 32);
  m.audio_rate = platform::get_u32(data, 40);
  return true;
}

input_format_value normalise_input(const input_message& m, bool sdi_receiver) {
  input_format_value v;
  uint32_t w = m.width, h = m.height, f = m.fps;
  uint32_t interlaced = m.interlaced ? 1 : 0;
  // Field sizes that only come interlaced, whatever the flag says.
  if ((w == 1920 && h == 540) || (w == 1440 && h == 288) || (w == 1280 && h == 360) || (w == 720 && h == 288) ||
      (w == 720 && h == 240))
    interlaced = 1;
  h &= ~1u;
  if (!sdi_receiver) {
    if (f > 300) f = 60;
    else if (f > 90) {
    } else if (f >= 66) f = 75;
    else if (f >= 53) f = 60;
    else if (f >= 36) f = 50;
    else f = 30;
  }
  if (w == 3840) w = 1920;
  if (h == 2160) h = 1080;
  log_info("%d.v:%ux%u%s@%u a:%u", 0, w, h, interlaced ? "i" : "p", f, m.audio_rate);
  if (interlaced) h *= 2;
  if (w == 4096 && h == 2160) w = 3840;
  v.width = w;
  v.height = h;
  v.fps = f;
  v.interlaced = interlaced;
  v.audio_rate = m.audio_rate;
  return v;
}

namespace {

// The last format taken from the driver next to what validation stored for
// it: validation may clamp the stored size (4096 wide becomes 1920), so a
// repeated report is judged against what was reported, as long as the stored
// format is still the one made from it.
//
// A report that comes while the no-signal picture is forced is held, not
// stored: the forced cycle goes on as it was built, and the held format is
// taken once live encoding is asked for again.
struct taken_format {
  std::mutex mutex;
  bool known = false;
  input_format_value reported, stored;
  bool holding = false;
  input_format_value held;
};
taken_format& taken() {
  static taken_format t;
  return t;
}

input_format_value stored_format(const group_config& g) {
  input_format_value v;
  v.width = g.vi_cap_width;
  v.height = g.vi_cap_height;
  v.fps = g.vi_cap_framerate;
  v.interlaced = g.vi_cap_interlaced;
  v.audio_rate = g.ai_samplerate;
  return v;
}

// The setters change the forced-picture setting under the configuration's lock.
bool no_signal_picture_forced() {
  config_lock lock(config_mutex());
  return box_cfg().no_sig_pic_always != 0;
}

bool differs(const input_format_value& a, const input_format_value& b, bool audio_counts) {
  return a.height != b.height || a.fps != b.fps || a.width != b.width || a.interlaced != b.interlaced ||
         (audio_counts && a.audio_rate != b.audio_rate);
}

// Under t.mutex: a format that differs from the one the running cycle was
// built for is stored and, unless the cycle ends anyway, ends the cycle.
void take_format(taken_format& t, const input_format_value& v, bool cycle_ends_anyway = false) {
  group_config& g = group_cfg();
  bool audio_counts = g.aenc_input != 1;
  input_format_value stored = stored_format(g);
  const input_format_value& running =
      t.known && !differs(stored, t.stored, true) ? t.reported : stored;
  if (!differs(v, running, audio_counts)) return;
  // A report that comes while no capture runs is stored as well: the driver
  // reports an input when it finds it, which may be before the first cycle
  // or while one is set up, and a report let pass would leave every cycle
  // built for the old format until the input changed again. A cycle not yet
  // begun builds from the stored format and forgets the restart; one being
  // set up ends as soon as its capture starts.
  log_info("%s", cycle_ends_anyway ? "input format stored for the next cycle" : "restart streams");
  {
    config_lock lock(config_mutex());
    g.vi_cap_width = v.width;
    g.vi_cap_height = v.height;
    g.vi_cap_framerate = v.fps;
    g.vi_cap_interlaced = v.interlaced;
    g.ai_samplerate = v.audio_rate;
    config_validate();
    t.reported = v;
    t.stored = stored_format(g);
    t.known = true;
  }
  if (!cycle_ends_anyway) restart_streams();
}

}  // namespace

void handle_input_message(const input_message& m) {
  if (m.kind != 0) return;
  group_config& g = group_cfg();
  // The timer thread reads signal_present at its video check: stored whole.
  if (m.width == 0) {
    __atomic_store_n(&g.signal_present, 0u, __ATOMIC_RELAXED);
    log_info("%d.v:%dx%u%s a:%u", 0, 0, m.height, m.interlaced ? "i" : "p", m.audio_rate);
    return;
  }
  __atomic_store_n(&g.signal_present, 1u, __ATOMIC_RELAXED);
  input_format_value v = normalise_input(m, has_sdi_receiver());
  taken_format& t = taken();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (no_signal_picture_forced()) {
    t.held = v;
    t.holding = true;
    return;
  }
  t.holding = false;
  take_format(t, v);
}

void take_held_input_format(bool cycle_ends_anyway) {
  taken_format& t = taken();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (!t.holding || no_signal_picture_forced()) return;
  t.holding = false;
  take_format(t, t.held, cycle_ends_anyway);
}

input_event_port platform_input_port() {
  return {platform::input_events_open, platform::input_events_receive, platform::input_events_close};
}

void it66021_monitor::open_socket() {
  while (running_.load() && socket_ < 0) {
    const char* step = "create";
    socket_ = port_.open(&step);
    if (socket_ >= 0) return;
    if (std::strcmp(step, "create") == 0) log_error("create netlink socket error");
    else log_error("bind netlink socket failed");
    platform::sleep_ms(1000);
  }
}

void it66021_monitor::run() {
  uint8_t buffer[1040] = {};
  while (running_.load()) {
    open_socket();
    if (socket_ < 0) break;
    ssize_t n = port_.receive(socket_, buffer, sizeof buffer);
    if (n < 0) {
      // A quiet half second: the run flag is looked at again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A broken socket would fail at once every time: start over with a
      // new one after a pause instead of spinning on it.
      log_error("receive input message failed: %s", std::strerror(errno));
      port_.close(socket_);
      socket_ = -1;
      platform::sleep_ms(1000);
      continue;
    }
    input_message m;
    if (n == 0 || !parse_input_message(buffer, size_t(n), m)) continue;  // not the driver's, or short
    handle_input_message(m);
  }
  if (socket_ >= 0) port_.close(socket_);
  socket_ = -1;
}

namespace {

struct monitor_thread {
  std::mutex mutex;
  std::shared_ptr<it66021_monitor> monitor;
  std::thread thread;
};

// Never destroyed: stop_it66021_monitor ends the thread.
monitor_thread& the_monitor() {
  static auto* m = new monitor_thread;
  return *m;
}

}  // namespace

void start_it66021_monitor() {
  monitor_thread& t = the_monitor();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.monitor) return;
  t.monitor = std::make_shared<it66021_monitor>();
  t.thread = std::thread([m = t.monitor] {
    set_thread_name("it66021_monitor");
    m->run();
    unregister_thread(false);
  });
}

void stop_it66021_monitor() {
  monitor_thread& t = the_monitor();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.monitor) t.monitor->stop();
  if (t.thread.joinable()) t.thread.join();
}
