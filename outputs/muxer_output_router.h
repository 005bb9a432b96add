// Where the bytes the outputs' muxers make go on: to the web server, through
// the record it installs (outputs/server_sinks.h), and to the outputs' own
// paths (the TS outputs over UDP and SRT, the recorder, the HLS publishers).
#pragma once
#include "core/buffer.h"
#include "core/installed_record.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// The outputs' own paths, a record of the same shape as the servers' (see
// outputs/server_sinks.h): install_output_sinks installs it when the outputs
// first start; a null callback is skipped.
struct muxer_output_paths {
  std::function<void(int stream, const uint8_t* data, size_t length)> write_ts;
  std::function<void(int stream, const uint8_t* data, size_t length)> record_ts;
  std::function<void(int stream, const uint8_t* data, size_t length, int kind)> record_mp4;
  std::function<void(int stream, const uint8_t* data, size_t length)> write_rtp_ts;
  std::function<void(int stream, const varn::shared_buffer& segment)> push_hls_segment;
  std::function<void(int stream, const uint8_t* data, size_t length)> write_private_udp;
};
// Returns once no call through the record it replaces is still running; never
// called from inside one.
void install_output_paths(const muxer_output_paths& paths);
// The record installed last (an empty one before any), to call through while
// the reading is held.
using output_paths_reading = installed_record<muxer_output_paths>::reading;
output_paths_reading current_output_paths();

// Each runs on the thread that writes the output; data is lent for the call.
// Null data: the output's end (only the recorder hears it).
void on_ts_data(int stream, const uint8_t* data, size_t length);
void on_fmp4_data(int stream, const uint8_t* data, size_t length, int kind);
void on_rtp_data(int stream, const uint8_t* data, size_t length);
void on_flv_tag(int stream, const uint8_t* data, size_t length, int kind);
void on_hls_segment(int stream, const varn::shared_buffer& segment);
void on_private_packet(int stream, const uint8_t* data, size_t length);
// A picture (and the audio pumped before it) has been handed to every output:
// capture's hook after each picture.
void on_picture_handed_on();
