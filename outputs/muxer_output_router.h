// Where the bytes the outputs' muxers make go on: to the web server, through
// the record it installs (outputs/server_sinks.h), and to the outputs' own
// paths (the TS outputs over UDP and SRT, the recorder, the HLS publishers).
#pragma once
#include "core/buffer.h"
#include "outputs/follow_on.h"

#include <cstddef>
#include <cstdint>

// Each runs on the thread that writes the output; data is lent for the call.
// Null data: the output's end (only the recorder hears it). The FLV and fMP4
// units come with the verdict on their container (outputs/flv_splitter.h).
void on_ts_data(int stream, const uint8_t* data, size_t length);
void on_fmp4_data(int stream, const uint8_t* data, size_t length, int kind, follow_on verdict);
void on_rtp_data(int stream, const uint8_t* data, size_t length);
void on_flv_tag(int stream, const uint8_t* data, size_t length, int kind, follow_on verdict);
void on_hls_segment(int stream, const varn::shared_buffer& segment);
void on_private_packet(int stream, const uint8_t* data, size_t length);
// A picture (and the audio pumped before it) has been handed to every output:
// capture's hook after each picture.
void on_picture_handed_on();
