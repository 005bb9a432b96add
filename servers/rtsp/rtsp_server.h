// The RTSP server's entry points beside start_rtsp and rtsp_close_all (servers/servers.h).
#pragma once
#include <cstddef>
#include <cstdint>

// rtsp_push_rtp (outputs/server_sinks.h) lands here once the server has started.
// One RTP or RTCP packet of a stream's RTP output (is_video: video or
// MPEG-TS track; else audio) to the stream's playing clients, with the
// instant its RTP time names (90 kHz capture clock). Output threads; the
// packet is lent for the call. Nothing happens before start_rtsp.
void rtsp_forward_rtp(int stream, bool is_video, const uint8_t* packet, size_t length, int64_t instant);

// RTCP when the second byte is 192-195 or 200-210 (the whole byte).
bool rtp_is_rtcp(const uint8_t* packet, size_t length);

// The first of the four server ports SETUP announces; -1 before start_rtsp.
int rtsp_udp_base_port();
