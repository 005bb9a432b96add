// The calls from the outputs up into the RTSP server, as hooks the server installs.
#pragma once
#include <cstdint>

// Both hooks run on the thread that writes the RTP output (the main thread)
// under that output's slot mutex, so they must not block; data is lent for the
// call only. The HTTP deliveries (http_push_*) are hooks of the frame routers'
// table (capture/frame_sinks.h), which is where the muxers' bytes pass by.
struct server_sinks {
  // One RTP or RTCP packet of a stream's RTP output (is_video 0: its audio output;
  // MPEG-TS over RTP comes as video).
  void (*rtsp_push_rtp)(int stream, int is_video, const uint8_t* packet, int length) = nullptr;
  // The session description of an RTP output, once per open of the output.
  void (*store_sdp)(int stream, bool is_video, bool is_ts, const char* text, int length) = nullptr;
};

// Installs the server's hooks (a default-constructed record removes them).
// Call at start-up before the first encoding cycle, or in tests between cycles.
void install_server_sinks(const server_sinks& sinks);

// Default: nothing is sent.
void rtsp_push_rtp(int stream, int is_video, const uint8_t* packet, int length);
void store_sdp(int stream, bool is_video, bool is_ts, const char* text, int length);
