// The forwarders of the muxers' bytes.
#include "outputs/muxer_output_router.h"

#include "outputs/muxer_routing.h"
#include "outputs/publish/udp_sender_streams.h"
#include "outputs/publish_threads.h"
#include "outputs/record/disk_writer.h"
#include "outputs/server_sinks.h"

// The recorder takes the chunks of the stream and container it records and
// drops the rest itself.
void on_ts_data(int stream, const uint8_t* data, size_t length) {
  // Null data marks the end of the output, which the web server and the UDP and SRT paths are not
  // told about.
  if (data) {
    // One local record serves both the test and the call, so they cannot see different ones. A
    // door left unset is skipped.
    if (auto web = current_http_sinks(); web->push_ts) web->push_ts(stream, data, length);
    muxer_write_ts(stream, data, length);
  }
  // Outside the test above, so that the recorder also gets the null end mark.
  record_write_ts(stream, data, length);
}

// The verdict goes to the web server only; the recorder works from the kind.
void on_fmp4_data(int stream, const uint8_t* data, size_t length, int kind, follow_on verdict) {
  if (data) {
    if (auto web = current_http_sinks(); web->push_fmp4) web->push_fmp4(stream, data, length, kind, verdict);
  }
  record_write_mp4(stream, data, length, kind);
}

void on_rtp_data(int stream, const uint8_t* data, size_t length) { muxer_write_rtp_ts(stream, data, length); }

void on_flv_tag(int stream, const uint8_t* data, size_t length, int kind, follow_on verdict) {
  if (auto web = current_http_sinks(); web->push_flv) web->push_flv(stream, data, length, kind, verdict);
}

// Both receivers are given the same shared buffer, with no copy made here.
void on_hls_segment(int stream, const varn::shared_buffer& segment) {
  if (auto web = current_http_sinks(); web->push_hls_segment) web->push_hls_segment(stream, segment);
  muxer_push_hls_segment(stream, segment);
}

void on_private_packet(int stream, const uint8_t* data, size_t length) { muxer_write_private_udp(stream, data, length); }

void on_picture_handed_on() {
  if (auto web = current_http_sinks(); web->flv_written) web->flv_written();
}
