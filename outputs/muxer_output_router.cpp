// The forwarders of the muxers' bytes.
#include "outputs/muxer_output_router.h"

#include "core/config/config.h"
#include "outputs/server_sinks.h"

namespace {

// Never freed: the outputs' threads may still read it while the process exits.
installed_record<muxer_output_paths>& paths_record() {
  static auto* record = new installed_record<muxer_output_paths>;
  return *record;
}

}  // namespace

void install_output_paths(const muxer_output_paths& paths) { paths_record().install(paths); }

output_paths_reading current_output_paths() { return paths_record().read(); }

void on_ts_data(int stream, const uint8_t* data, size_t length) {
  auto p = current_output_paths();
  if (data) {
    if (auto web = current_http_sinks(); web->push_ts) web->push_ts(stream, data, length);
    if (p->write_ts) p->write_ts(stream, data, length);
  }
  if (box_cfg().file_record_type == 0 && p->record_ts) p->record_ts(stream, data, length);
}

void on_fmp4_data(int stream, const uint8_t* data, size_t length, int kind) {
  if (data) {
    if (auto web = current_http_sinks(); web->push_fmp4) web->push_fmp4(stream, data, length, kind);
  }
  auto p = current_output_paths();
  if (box_cfg().file_record_type == 9 && p->record_mp4) p->record_mp4(stream, data, length, kind);
}

void on_rtp_data(int stream, const uint8_t* data, size_t length) {
  if (auto p = current_output_paths(); p->write_rtp_ts) p->write_rtp_ts(stream, data, length);
}

void on_flv_tag(int stream, const uint8_t* data, size_t length, int kind) {
  if (auto web = current_http_sinks(); web->push_flv) web->push_flv(stream, data, length, kind);
}

void on_hls_segment(int stream, const varn::shared_buffer& segment) {
  if (auto web = current_http_sinks(); web->push_hls_segment) web->push_hls_segment(stream, segment);
  if (auto p = current_output_paths(); p->push_hls_segment) p->push_hls_segment(stream, segment);
}

void on_private_packet(int stream, const uint8_t* data, size_t length) {
  if (auto p = current_output_paths(); p->write_private_udp) p->write_private_udp(stream, data, length);
}

void on_picture_handed_on() {
  if (auto web = current_http_sinks(); web->flv_written) web->flv_written();
}
