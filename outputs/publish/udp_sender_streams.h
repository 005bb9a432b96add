// The nine streams' UDP senders, for the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>

class udp_sender;
udp_sender& stream_udp_sender(int index);  // index 0..8

// Main thread, from muxer_manager::start_stream / stop_stream. Start opens
// the socket, sets the flow and starts the sender towards multicast_ip:
// multicast_port when the stream's multicast_enable is set.
void udp_sender_start_stream(int index);
void udp_sender_stop_stream(int index);

// The stream's flow in bit/s: the TS mux rate when set, else twice the
// video and audio bit rates; 64-bit, capped at what set_flow takes.
int64_t udp_stream_flow(uint32_t ts_muxrate_kbps, int64_t video_bps, int64_t audio_bps);

// Producers (main thread): rtp_multicast 0 raw TS chunks, 1 RTP packets
// that carry TS (RTCP is not multicast), 3 private-format pieces.
void udp_push_ts(int index, const uint8_t* data, size_t length);
void udp_push_rtp_ts(int index, const uint8_t* packet, size_t length);
void muxer_write_private_udp(int index, const uint8_t* data, size_t length);
