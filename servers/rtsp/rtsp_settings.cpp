// The RTSP server's view of the configuration record.
#include "servers/rtsp/rtsp_settings.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"

#include <atomic>

namespace {

// Atomic because it is set and read without the configuration lock.
std::atomic<int> session_timeout_s{rtsp_default_session_timeout_s};

class record_source final : public rtsp_config_source {
 public:
  // Builds a copy by value, so a handler keeps the same settings for its whole request even if the
  // record changes meanwhile.
  rtsp_settings settings() override {
    rtsp_settings out;
    const box_config& box = box_cfg();
    const group_config& group = group_cfg();
    {
      // Text fields may be rewritten by a setter on another thread.
      config_lock lock(config_mutex());
      for (int s = 0; s < rtsp_stream_count; ++s) {
        const stream_config& sc = group.streams[s];
        rtsp_stream_settings& o = out.streams[s];
        o.enable = static_cast<int>(sc.rtsp_enable);
        o.codec = static_cast<int>(sc.venc_codec);
        o.uri = sc.rtsp_uri;
        o.multicast_ip = sc.rtsp_multicast_ip;
        o.multicast_port = static_cast<int>(sc.rtsp_multicast_port);
      }
    }
    // From here on only numbers and flags are copied, after the lock is given back.
    out.default_stream = box.rtsp_default_stream;
    out.password_enable = box.httpts_password_enable != 0;
    out.udp_ttl = box.udp_ttl;
    out.ts_over_rtsp = box.ts_over_rtsp != 0;
    out.audio_only = box.audio_only != 0;
    out.g711 = group.rtsp_g711 != 0;
    out.g711_8k = group.rtsp_g711_8k != 0;
    out.g711_mu = group.rtsp_g711_mu != 0;
    out.udp_sock_buf_size = box.rtsp_udp_sock_buf_size;
    // SETUP announces and enforces the timeout from this one copy, so the two agree even if a new
    // value is set in between.
    out.session_timeout_s = rtsp_session_timeout();
    return out;
  }
  // Takes no lock and copies no text; the index is not checked, so callers must pass 0 to 8.
  int stream_enable(int stream) override { return static_cast<int>(group_cfg().streams[stream].rtsp_enable); }
  int stream_codec(int stream) override { return static_cast<int>(group_cfg().streams[stream].venc_codec); }
};

}  // namespace

rtsp_config_source& box_rtsp_config() {
  static record_source* source = new record_source;  // the server's threads read it until the process ends
  return *source;
}

void set_rtsp_session_timeout(int seconds) {
  // Zero or less becomes the default, so -5 stores 60: expire_session takes 0 as no session set up
  // and would never end one.
  session_timeout_s.store(seconds > 0 ? seconds : rtsp_default_session_timeout_s);
}

int rtsp_session_timeout() { return session_timeout_s.load(); }
