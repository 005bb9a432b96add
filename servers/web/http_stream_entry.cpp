// The process-wide entry points of the HTTP media outputs: the records the
// producers call through, and the private-format packetizer behind them.
#include "servers/web/http_stream.h"

#include "capture/web_frame_sinks.h"
#include "core/config/config.h"
#include "outputs/muxer_output_router.h"
#include "outputs/server_sinks.h"
#include "servers/web/private_format.h"

#include <atomic>

namespace {
std::atomic<http_stream*> current_stream{nullptr};
bool valid_stream(int stream) { return stream >= 0 && stream < config_stream_count; }
private_packetizer packetizer;  // capture thread only

private_settings current_private_settings(int group) {
  (void)group;
  private_settings p;
  const box_config& b = box_cfg();
  p.audio_only = b.audio_only == 1;
  p.rtp_multicast = int(b.rtp_multicast);
  p.package_size = b.udp_private_package_size;
  p.pte_g711 = group_cfg().pte_g711 != 0;
  for (int s = 0; s < 4; ++s) {
    p.http_private_enable[s] = group_cfg().streams[s].http_private_enable != 0;
    p.multicast_enable[s] = group_cfg().streams[s].multicast_enable != 0;
  }
  return p;
}

void packetizer_udp_out(int stream, const uint8_t* data, size_t length);
}  // namespace

http_stream* the_http_stream() { return current_stream.load(std::memory_order_acquire); }

void install_http_stream(http_stream* stream) {
  current_stream.store(stream, std::memory_order_release);
  if (!stream) {
    // The outputs keep asking while the server goes: from now on nobody
    // watches and nothing is delivered; once both records are in, no call
    // into the server is left running.
    http_sinks gone;
    gone.flv_clients = gone.fmp4_clients = [](int) -> size_t { return 0; };
    install_http_sinks(gone);
    install_web_frame_sinks(web_frame_sinks{});
    return;
  }
  packetizer.http_out = [](int st, const uint8_t* d, size_t n) { http_push_private(st, d, n); };
  packetizer.udp_out = packetizer_udp_out;
  http_sinks web;
  web.ts_frame_end = http_ts_frame_end;
  web.flv_clients = http_flv_clients;
  web.fmp4_clients = http_fmp4_clients;
  web.push_ts = http_push_ts;
  web.push_fmp4 = http_push_fmp4;
  web.push_flv = http_push_flv;
  web.push_hls_segment = http_push_hls_segment;
  web.flv_written = http_flv_written;
  install_http_sinks(web);
  web_frame_sinks frames;
  frames.push_jpeg = http_push_jpeg;
  frames.keep_jpeg = http_keep_jpeg;
  frames.push_private_video = push_private_video;
  frames.push_private_audio = push_private_audio;
  install_web_frame_sinks(frames);
}

namespace {
void packetizer_udp_out(int stream, const uint8_t* data, size_t length) { on_private_packet(stream, data, length); }
}  // namespace

void http_push_ts(int stream, const uint8_t* data, size_t length) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_ts(stream, data, length);
}
void http_ts_frame_end(int stream, const uint8_t* tail, size_t length) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->ts_frame_end(stream, tail, length);
}
void http_push_private(int stream, const uint8_t* data, size_t length) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_private(stream, data, length);
}
void http_push_jpeg(int stream, const uint8_t* data, size_t length) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_jpeg(stream, data, length);
}
void http_keep_jpeg(int stream, const varn::shared_buffer& picture) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->keep_jpeg(stream, picture);
}
void http_push_flv(int stream, const uint8_t* data, size_t length, int kind) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_flv(stream, data, length, kind);
}
void http_flv_written() {
  if (auto* h = the_http_stream()) h->flv_written();
}
void http_push_fmp4(int stream, const uint8_t* data, size_t length, int kind) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_fmp4(stream, data, length, kind);
}
void http_push_hls_segment(int stream, const varn::shared_buffer& segment) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_hls_segment(stream, segment);
}
size_t http_flv_clients(int stream) {
  auto* h = the_http_stream();
  return h && valid_stream(stream) ? h->flv_client_count(stream) : 0;
}
size_t http_fmp4_clients(int stream) {
  auto* h = the_http_stream();
  return h && valid_stream(stream) ? h->fmp4_client_count(stream) : 0;
}

void push_private_video(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  packetizer.push_video(current_private_settings(0), stream, codec, data, length, kind, pts);
}

void push_private_audio(int group, const uint8_t* data, size_t length, uint64_t pts, int kind, int sample_rate) {
  packetizer.push_audio(current_private_settings(group), group, data, length, pts, kind, sample_rate);
}
