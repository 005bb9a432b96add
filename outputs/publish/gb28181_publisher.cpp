// GB28181: drives the client library's instance of group 0 and feeds it the
// chosen stream's pictures and the G.711 frames with times relative to the first.
#include "outputs/publish/gb28181_publisher.h"

#include <atomic>
#include <string>

#include "capture/frame_router.h"
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "platform/gb28181.h"

namespace {

// Runs at most one client instance, held in a single static state that start, push, stop and the
// status readers share. Starting creates the instance, names the video stream, connects and then
// opens the gate for pushes; stopping deletes it and closes the gate. Video and audio each count
// time from their own first pushed frame.
constexpr int transport_constant = 7;

struct gb28181_state {
  // -1 means no instance. A handle can exist while registered is false, after a failed start, and
  // pushes need both.
  std::atomic<int> handle{-1};
  std::atomic<bool> registered{false};
  // The first pushed frames; never reset, so later cycles count from the first instance's.
  bool have_first_video = false;
  bool have_first_audio = false;
  uint64_t first_video_pts = 0;
  uint64_t first_audio_pts = 0;
  std::atomic<uint64_t> video_pushed{0};
  std::atomic<uint64_t> audio_pushed{0};

  // Runs at process exit, since the state is a function static, and deletes an instance that no
  // stop call ended.
  ~gb28181_state() {
    int h = handle.exchange(-1);
    if (h != -1) {
      platform::GB28181_stop(h);
      platform::GB28181_delete(h);
    }
  }
};

gb28181_state& state() {
  static gb28181_state s;
  return s;
}

}  // namespace

void start_gb28181(int group) {
  if (group != 0) return;
  const group_config& g = group_cfg();
  if (!g.gb28181_enable) return;
  gb28181_state& st = state();
  std::string session, addr, server_id, user_id, pwd;
  {
    // The strings are copied under the lock, so the library calls below run without holding it.
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    session = g.gb28181_video_session;
    addr = g.gb28181_server_addr;
    server_id = g.gb28181_server_id;
    user_id = g.gb28181_user_id;
    pwd = g.gb28181_user_pwd;
  }
  int stream_id = int(g.gb28181_stream_id);
  // A stream id outside 0 to 8 would index past the checked range of streams, so it gives codec 0.
  int codec = stream_id >= 0 && stream_id < 9 ? int(g.streams[stream_id].venc_codec) : 0;
  int h = platform::GB28181_new();
  // Stored before the start call, so that stop_gb28181 still finds and deletes the instance when
  // starting fails.
  st.handle = h;
  st.registered = false;
  if (h == -1) {
    log_error("gb28181: no instance");
    return;
  }
  platform::GB28181_setVideoCodecid(h, session, stream_id);
  int r = platform::GB28181_start(h, addr, std::to_string(g.gb28181_server_port), server_id, user_id, pwd, codec,
                                  transport_constant);
  if (r != 0) {
    // Nothing is pushed and nothing retries until the next encoding cycle.
    log_error("gb28181: start with %s:%d failed (%d)", addr.c_str(), int(g.gb28181_server_port), r);
    return;
  }
  platform::GB28181_registertime(h, g.gb28181_alive_time);
  platform::GB28181_heartbeattime(h, g.gb28181_heartbeat_time);
  // Set last: until here both push functions drop their frames.
  st.registered = true;
  log_info("gb28181: started, %s:%d, stream %d", addr.c_str(), int(g.gb28181_server_port), stream_id);
}

void stop_gb28181(int group) {
  if (group != 0) return;
  gb28181_state& st = state();
  int h = st.handle;
  if (h == -1) return;
  platform::GB28181_stop(h);
  platform::GB28181_delete(h);
  st.registered = false;
  st.handle = -1;
}

void gb28181_push_video(int index, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  const group_config& g = group_cfg();
  gb28181_state& st = state();
  if (!g.gb28181_enable || index != int(g.gb28181_stream_id) || st.handle == -1 || !st.registered ||
      kind == frame_kind_parameter_sets)
    return;
  if (!st.have_first_video) {
    st.have_first_video = true;
    st.first_video_pts = pts;
  }
  // The difference stays in pts units and is cut to 32 bits, so it wraps to 0 after 4294967295.
  uint32_t ts = uint32_t(pts - st.first_video_pts);
  platform::GB28181_pushvideo(st.handle, data, length, ts, ts);
  st.video_pushed++;
}

void gb28181_push_audio(int group, const uint8_t* data, size_t length, uint64_t pts) {
  if (group != 0) return;
  const group_config& g = group_cfg();
  gb28181_state& st = state();
  if (!config_number(g.rtsp_g711_8k) || !config_number(g.gb28181_enable) || config_number(box_cfg().video_only) ||
      st.handle == -1 || !st.registered)
    return;
  if (!st.have_first_audio) {
    st.have_first_audio = true;
    st.first_audio_pts = pts;
  }
  // 8 kHz units, worked out in 64 bits.
  uint32_t ts = uint32_t((pts - st.first_audio_pts) * 8 / 90);
  // A frame 1800 ticks after the first gets 1800 * 8 / 90 = 160, which is 20 ms in both clocks.
  platform::GB28181_pushaudio(st.handle, data, length, ts, ts);
  st.audio_pushed++;
}

int muxer_get_gb28181_state(int) { return platform::GB28181_getstate(state().handle); }

gb28181_counters_view gb28181_counters() {
  gb28181_state& st = state();
  gb28181_counters_view v;
  // Read once, so the instance flag and the library's state refer to the same handle.
  int h = st.handle;
  v.instance = h != -1;
  v.registered = st.registered;
  v.state = platform::GB28181_getstate(h);
  v.video_pushed = st.video_pushed;
  v.audio_pushed = st.audio_pushed;
  return v;
}
