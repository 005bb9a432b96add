// The server hooks of the outputs, with nothing installed until the servers start.
// The records and their slots are never freed: the outputs' threads may still
// read them while the process exits.
#include "outputs/server_sinks.h"

namespace {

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

void rtsp_push_rtp(int stream, int is_video, const uint8_t* packet, int length, int64_t instant) {
  if (auto part = rtsp_part().read(); part->rtsp_push_rtp)
    part->rtsp_push_rtp(stream, is_video, packet, length, instant);
}

void store_sdp(int stream, bool is_video, bool is_ts, const char* text, int length, follow_on verdict) {
  if (auto part = rtsp_part().read(); part->store_sdp) part->store_sdp(stream, is_video, is_ts, text, length, verdict);
}

void install_http_sinks(const http_sinks& s) { http_part().install(s); }

http_sinks_reading current_http_sinks() { return http_part().read(); }
