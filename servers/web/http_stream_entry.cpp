// The process-wide entry points of the HTTP media outputs: the records the
// producers call through, and the private-format packetizer behind them.
#include "servers/web/http_stream.h"

#include "capture/frame_sink.h"
#include "core/config/config.h"
#include "outputs/muxer_output_router.h"
#include "outputs/server_sinks.h"
#include "servers/web/private_format.h"

#include <atomic>
#include <memory>

namespace {
// Connects one http_stream to the producers. install_http_stream publishes its pointer and fills
// two records of callbacks, http_sinks for the outputs and a frame_sink for frames. JPEG frames go
// straight to the stream, while video and audio frames pass through a shared private_packetizer,
// whose HTTP output comes back through push_private. The http_push functions at the end load the
// published pointer on each call instead of using the records.
std::atomic<http_stream*> current_stream{nullptr};
bool valid_stream(int stream) { return stream >= 0 && stream < config_stream_count; }

// Built afresh for each video and audio frame, so a changed setting applies from the next frame
// on. The group makes no difference to the result.
private_settings current_private_settings(int group) {
  (void)group;
  private_settings p;
  const box_config& b = box_cfg();
  // Only the value 1 turns this on, whereas the switches below take any nonzero value: a 2 here
  // reads as off.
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

// The acquire pairs with the release store in install_http_stream, so a caller that sees the
// pointer also sees the stream fully built. Null while none is installed.
http_stream* the_http_stream() { return current_stream.load(std::memory_order_acquire); }

// The records carry the stream itself: a push reaches it without asking for
// the current stream again.
void install_http_stream(http_stream* stream) {
  current_stream.store(stream, std::memory_order_release);
  if (!stream) {
    // The outputs keep asking while the server goes: from now on nobody
    // watches and nothing is delivered; once both records are in, no call
    // into the server is left running.
    http_sinks gone;
    // The outputs need a number back from these two, and zero tells them that there are no
    // viewers.
    gone.flv_clients = gone.fmp4_clients = [](int) -> size_t { return 0; };
    install_http_sinks(gone);
    install_frame_sink(frame_sink_place::web, frame_sink{});
    return;
  }
  // The callbacks below hold this reference, not a copy, so the stream must stay alive until
  // install_http_stream(nullptr) has returned.
  http_stream& h = *stream;
  http_sinks web;
  web.ts_frame_end = [&h](int s, const uint8_t* tail, size_t length) {
    if (valid_stream(s)) h.ts_frame_end(s, tail, length);
  };
  // An index outside 0 to config_stream_count - 1 counts as a stream without viewers, so the
  // arrays are never read out of bounds.
  web.flv_clients = [&h](int s) -> size_t { return valid_stream(s) ? h.flv_client_count(s) : 0; };
  web.fmp4_clients = [&h](int s) -> size_t { return valid_stream(s) ? h.fmp4_client_count(s) : 0; };
  web.push_ts = [&h](int s, const uint8_t* data, size_t length) {
    if (valid_stream(s)) h.push_ts(s, data, length);
  };
  web.push_fmp4 = [&h](int s, const uint8_t* data, size_t length, int kind, follow_on verdict) {
    if (valid_stream(s)) h.push_fmp4(s, data, length, kind, verdict);
  };
  web.push_flv = [&h](int s, const uint8_t* data, size_t length, int kind, follow_on verdict) {
    if (valid_stream(s)) h.push_flv(s, data, length, kind, verdict);
  };
  web.push_hls_segment = [&h](int s, const varn::shared_buffer& segment) {
    if (valid_stream(s)) h.push_hls_segment(s, segment);
  };
  web.flv_written = [&h] { h.flv_written(); };
  install_http_sinks(web);

  // The private format's packetizer, on the producers' threads.
  auto packer = std::make_shared<private_packetizer>();
  packer->http_out = [&h](int s, const uint8_t* data, size_t length) {
    if (valid_stream(s)) h.push_private(s, data, length);
  };
  packer->udp_out = packetizer_udp_out;
  frame_sink frames;
  frames.jpeg = [&h](int s, int, const uint8_t* data, size_t length, int, uint64_t,
                     const varn::shared_buffer* block) {
    if (!valid_stream(s)) return;
    // With a block the cache shares the producer's memory; without one the bytes are only lent for
    // the call and push_jpeg copies them.
    if (block) h.keep_jpeg(s, *block);
    else h.push_jpeg(s, data, length);
  };
  // Both lambdas hold the same packer, which keeps it alive as long as the record and lets audio
  // and video share its state.
  frames.video = [packer](int s, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
    packer->push_video(current_private_settings(0), s, codec, data, length, kind, pts);
  };
  // The sink passes kind second, but push_audio takes it after pts.
  frames.audio = [packer](int group, int kind, const uint8_t* data, size_t length, uint64_t pts, int rate) {
    packer->push_audio(current_private_settings(group), group, data, length, pts, kind, rate);
  };
  install_frame_sink(frame_sink_place::web, frames);
}

namespace {
void packetizer_udp_out(int stream, const uint8_t* data, size_t length) { on_private_packet(stream, data, length); }
}  // namespace

void http_push_ts(int stream, const uint8_t* data, size_t length) {
  // The pointer is loaded once, so the null check and the call use the same stream.
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_ts(stream, data, length);
}
void http_ts_frame_end(int stream, const uint8_t* tail, size_t length) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->ts_frame_end(stream, tail, length);
}
void http_push_jpeg(int stream, const uint8_t* data, size_t length) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_jpeg(stream, data, length);
}
void http_push_flv(int stream, const uint8_t* data, size_t length, int kind, follow_on verdict) {
  if (auto* h = the_http_stream(); h && valid_stream(stream)) h->push_flv(stream, data, length, kind, verdict);
}
