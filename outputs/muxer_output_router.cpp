// The forwarders of the muxers' bytes.
#include "outputs/muxer_output_router.h"

#include "core/config/config.h"
#include "outputs/server_sinks.h"

muxer_output_paths& output_paths() {
  static muxer_output_paths paths;
  return paths;
}

void on_ts_data(int stream, const uint8_t* data, size_t length) {
  const muxer_output_paths& p = output_paths();
  if (data) {
    if (auto web = current_http_sinks(); web->push_ts) web->push_ts(stream, data, length);
    if (p.write_ts) p.write_ts(stream, data, length);
  }
  if (box_cfg().file_record_type == 0 && p.record_ts) p.record_ts(stream, data, length);
}

void on_fmp4_data(int stream, const uint8_t* data, size_t length, int kind) {
  if (data) {
    if (auto web = current_http_sinks(); web->push_fmp4) web->push_fmp4(stream, data, length, kind);
  }
  const muxer_output_paths& p = output_paths();
  if (box_cfg().file_record_type == 9 && p.record_mp4) p.record_mp4(stream, data, length, kind);
}

void on_rtp_data(int stream, const uint8_t* data, size_t length) {
  if (auto f = output_paths().write_rtp_ts) f(stream, data, length);
}

void on_flv_tag(int stream, const uint8_t* data, size_t length, int kind) {
  if (auto web = current_http_sinks(); web->push_flv) web->push_flv(stream, data, length, kind);
}

void on_hls_segment(int stream, const varn::shared_buffer& segment) {
  if (auto web = current_http_sinks(); web->push_hls_segment) web->push_hls_segment(stream, segment);
  if (auto f = output_paths().push_hls_segment) f(stream, segment);
}

void on_private_packet(int stream, const uint8_t* data, size_t length) {
  if (auto f = output_paths().write_private_udp) f(stream, data, length);
}

void on_picture_handed_on() {
  if (auto web = current_http_sinks(); web->flv_written) web->flv_written();
}
