// The calls from the outputs up into the servers: one record per server, which
// the server installs and the outputs read.
#pragma once
#include "core/buffer.h"
#include "core/installed_record.h"
#include "outputs/follow_on.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Each record is a set of callbacks that carry what they need of their server
// (a lambda's capture), the same shape as the frame routers' records
// (capture/frame_sink.h). Installed records are kept for the life of the
// process and replaced by an atomic pointer (core/installed_record.h):
// installing returns once no call through the record it replaces is still
// running, whatever thread makes it.

// The RTSP server's part. Both hooks run on the thread that writes the RTP
// output (the main thread) under that output's slot mutex, so they must not
// block; data is lent for the call only.
struct server_sinks {
  // One RTP or RTCP packet of a stream's RTP output (is_video 0: its audio output;
  // MPEG-TS over RTP comes as video), with the instant its RTP time names on
  // the 90 kHz capture clock (outputs/rtp_instants.h).
  std::function<void(int stream, int is_video, const uint8_t* packet, int length, int64_t instant)> rtsp_push_rtp;
  // The session description of an RTP output, once per open of the output,
  // with the verdict on the container it describes (outputs/follow_on.h).
  std::function<void(int stream, bool is_video, bool is_ts, const char* text, int length, follow_on verdict)> store_sdp;
};

// Installs the RTSP server's hooks (a default-constructed record removes them).
void install_server_sinks(const server_sinks& sinks);

// Default: nothing is sent.
void rtsp_push_rtp(int stream, int is_video, const uint8_t* packet, int length, int64_t instant);
void store_sdp(int stream, bool is_video, bool is_ts, const char* text, int length, follow_on verdict);

// The web server's part, called by the outputs on the thread that writes them
// (under the output's slot mutex where there is one): must not block. Data is
// lent for the call only.
struct http_sinks {
  // The bytes of a stream's TS, fMP4 and FLV outputs as they are written, and
  // each finished HLS segment. The fMP4 and FLV units come with the verdict
  // on their container (outputs/flv_splitter.h).
  std::function<void(int stream, const uint8_t* data, size_t length)> push_ts;
  std::function<void(int stream, const uint8_t* data, size_t length, int kind, follow_on verdict)> push_fmp4;
  std::function<void(int stream, const uint8_t* data, size_t length, int kind, follow_on verdict)> push_flv;
  std::function<void(int stream, const varn::shared_buffer& segment)> push_hls_segment;
  // A picture (and the audio pumped before it) has been handed to every
  // output: what the FLV outputs wrote meanwhile may go out.
  std::function<void()> flv_written;
  // The TS output of a stream has written a whole frame (a picture; an audio
  // frame when the output is audio-only). tail: the frame's last bytes, which
  // the output still holds in its write buffer; they come again, first, with
  // the buffer's next write.
  std::function<void(int stream, const uint8_t* tail, size_t length)> ts_frame_end;
  // How many HTTP clients watch (or wait to start) a stream's FLV and fMP4
  // bodies; these outputs feed nobody else. Null (no web server in this
  // process, as in tests of the outputs alone): the output counts as watched.
  std::function<size_t(int stream)> flv_clients;
  std::function<size_t(int stream)> fmp4_clients;
};

// Installs the web server's record; a stopping server installs one that
// answers that nobody watches and takes nothing.
void install_http_sinks(const http_sinks& sinks);
// The record installed last (an empty one before any), to call through while
// the reading is held; never held across install_http_sinks.
using http_sinks_reading = installed_record<http_sinks>::reading;
http_sinks_reading current_http_sinks();
