// What the RTSP server reads of the configuration, and where it reads it from.
#pragma once
#include <array>
#include <cstdint>
#include <string>

constexpr int rtsp_stream_count = 9;

// rtsp_enable: 0 off, 2 multicast only, 3 UDP unicast only, 4 interleaved
// only, any other non-zero value UDP and interleaved unicast.
constexpr int rtsp_enable_off = 0;
constexpr int rtsp_enable_multicast = 2;
constexpr int rtsp_enable_udp_only = 3;
constexpr int rtsp_enable_tcp_only = 4;

constexpr int rtsp_default_session_timeout_s = 60;

constexpr int codec_h264 = 96;
constexpr int codec_h265 = 265;

struct rtsp_stream_settings {
  int enable = 0;
  int codec = 0;  // venc_codec
  std::string uri;
  std::string multicast_ip;
  int multicast_port = 0;
};

// A copy taken for one request on the dispatcher thread.
struct rtsp_settings {
  std::array<rtsp_stream_settings, rtsp_stream_count> streams;
  int default_stream = 0;  // -1: none
  bool password_enable = false;
  unsigned udp_ttl = 0;
  bool ts_over_rtsp = false;
  bool audio_only = false;
  bool g711 = false;
  bool g711_8k = false;
  bool g711_mu = false;
  unsigned udp_sock_buf_size = 0;  // rtsp_udp_sock_buf_size
  int session_timeout_s = rtsp_default_session_timeout_s;
};

// The settings the server reads. settings() runs on the dispatcher thread;
// stream_enable and stream_codec run on the output threads for every packet, so
// they read numbers only.
class rtsp_config_source {
 public:
  virtual ~rtsp_config_source() = default;
  virtual rtsp_settings settings() = 0;
  virtual int stream_enable(int stream) = 0;
  virtual int stream_codec(int stream) = 0;
};

// The process's configuration record.
rtsp_config_source& box_rtsp_config();

// How long a set-up session may go without a word from its client before the
// server ends it; SETUP announces it in the Session header. 60 s unless set
// (tests shorten it); a new value holds for sessions set up after it.
void set_rtsp_session_timeout(int seconds);
int rtsp_session_timeout();
