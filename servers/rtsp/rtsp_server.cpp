// The process's one RTSP server: start, kick, and the outputs' hooks into it.
#include "servers/rtsp/rtsp_server.h"

#include <atomic>
#include <memory>

#include "core/config/config.h"
#include "core/log.h"
#include "core/reboot.h"
#include "outputs/server_sinks.h"
#include "servers/rtsp/rtsp_login.h"
#include "servers/rtsp/rtsp_manager.h"
#include "servers/rtsp/rtsp_multicast.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/sdp_store.h"
#include "servers/servers.h"

namespace {

// Set once by start_rtsp and kept for the life of the process (the output
// threads reach it through the installed hooks without a lock).
std::atomic<rtsp_manager*> server{nullptr};

// Packets of zero or negative length end here, before the cast to size_t could turn a negative
// length into a huge one.
void push_hook(int stream, int is_video, const uint8_t* packet, int length, int64_t instant) {
  if (length > 0) rtsp_forward_rtp(stream, is_video != 0, packet, static_cast<size_t>(length), instant);
}

// Unlike in push_hook, a zero or negative length is still passed on, as length 0.
void sdp_hook(int stream, bool is_video, bool is_ts, const char* text, int length, follow_on verdict) {
  rtsp_store_sdp(stream, is_video, is_ts, text, length > 0 ? static_cast<size_t>(length) : 0, verdict);
}

}  // namespace

// Tests the whole second byte, marker bit included: 200, a sender report, is RTCP, while RTP
// payload type 96 gives 96, or 224 with the marker set, and both fall outside the ranges. A packet
// under two bytes has no such byte and counts as RTP.
bool rtp_is_rtcp(const uint8_t* packet, size_t length) {
  if (length < 2) return false;
  uint8_t b = packet[1];
  return (b >= 192 && b <= 195) || (b >= 200 && b <= 210);
}

void rtsp_forward_rtp(int stream, bool is_video, const uint8_t* packet, size_t length, int64_t instant) {
  // Pairs with the release store in start_rtsp, so a thread that sees the pointer also sees the
  // manager fully constructed.
  rtsp_manager* m = server.load(std::memory_order_acquire);
  if (m == nullptr || packet == nullptr) return;
  m->send_rtp(stream, is_video, rtp_is_rtcp(packet, length), packet, length, instant);
}

int start_rtsp() {
  // A further call while a server is set changes nothing and reports success.
  if (server.load() != nullptr) return 0;
  rtsp_context context;
  context.config = &box_rtsp_config();
  context.login = &web_rtsp_login();
  context.sessions = &rtsp_sessions();
  context.multicast = &rtsp_multicast();
  auto* m = new rtsp_manager(context, create_tcp_service());
  // Stored before the hooks are installed, so the first packet they bring already finds a manager.
  server.store(m, std::memory_order_release);
  server_sinks sinks;
  sinks.rtsp_push_rtp = push_hook;
  sinks.store_sdp = sdp_hook;
  install_server_sinks(sinks);
  int p = static_cast<int>(box_cfg().p_rtsp_port);
  int q = static_cast<int>(box_cfg().rtsp_port);
  if (m->start(p, q) < 0) {
    log_error("start manager failed");
    reboot_system();
  }
  log_info("rtsp:%d, %d", p, q);
  return 0;
}

void stop_rtsp() {
  rtsp_manager* m = server.exchange(nullptr);
  if (!m) return;
  install_server_sinks(server_sinks{});
  delete m;  // ends the sweep and the service, joined
}

void rtsp_close_all() {
  if (rtsp_manager* m = server.load()) m->close_all();
}

long rtsp_connection_count() {
  rtsp_manager* m = server.load();
  // Without a server the answer is 0, the same as for a server without clients.
  return m ? m->connection_count() : 0;
}

int rtsp_udp_base_port() {
  rtsp_manager* m = server.load();
  return m ? m->udp_base_port() : -1;
}
