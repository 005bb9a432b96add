// The calls from the outputs up into the servers: one record per server, which
// the server installs and the outputs read.
#pragma once
#include <cstddef>
#include <cstdint>

// Installed records are kept for the life of the process and replaced by an
// atomic pointer: a writer that read the old record a moment ago may still be
// calling through it, whatever thread installs the next one and whenever.

// The RTSP server's part. Both hooks run on the thread that writes the RTP
// output (the main thread) under that output's slot mutex, so they must not
// block; data is lent for the call only.
struct server_sinks {
  // One RTP or RTCP packet of a stream's RTP output (is_video 0: its audio output;
  // MPEG-TS over RTP comes as video).
  void (*rtsp_push_rtp)(int stream, int is_video, const uint8_t* packet, int length) = nullptr;
  // The session description of an RTP output, once per open of the output.
  void (*store_sdp)(int stream, bool is_video, bool is_ts, const char* text, int length) = nullptr;
};

// Installs the RTSP server's hooks (a default-constructed record removes them).
void install_server_sinks(const server_sinks& sinks);

// Default: nothing is sent.
void rtsp_push_rtp(int stream, int is_video, const uint8_t* packet, int length);
void store_sdp(int stream, bool is_video, bool is_ts, const char* text, int length);

// The web server's part, called by the outputs on the thread that writes them
// under the output's slot mutex: must not block. The HTTP deliveries
// (http_push_*) still pass through the frame routers (capture/frame_sinks.h).
struct http_sinks {
  // The TS output of a stream has written a whole frame (a picture; an audio
  // frame when the output is audio-only). tail: the frame's last bytes, which
  // the output still holds in its write buffer; they come again, first, with
  // the buffer's next write.
  void (*ts_frame_end)(int stream, const uint8_t* tail, size_t length) = nullptr;
  // How many HTTP clients watch (or wait to start) a stream's FLV and fMP4
  // bodies; these outputs feed nobody else. Null (no web server in this
  // process, as in tests of the outputs alone): the output counts as watched.
  size_t (*flv_clients)(int stream) = nullptr;
  size_t (*fmp4_clients)(int stream) = nullptr;
};

// Installs the web server's record; a stopping server installs one that
// answers that nobody watches.
void install_http_sinks(const http_sinks& sinks);
// The record installed last (an empty one before any); valid for the life of
// the process.
const http_sinks& current_http_sinks();
