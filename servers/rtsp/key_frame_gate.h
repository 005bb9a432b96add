// Where a new RTSP client may start watching: the RTP packet that carries the
// stream's first parameter set of a key picture.
#pragma once
#include <cstddef>
#include <cstdint>

// True when the RTP packet starts a decodable picture for a client that has
// seen nothing yet: for H.264 a packet carrying an SPS, for H.265 one carrying
// a VPS, single or inside an aggregation packet (STAP-A, type 24; AP, type 48)
// or as the first fragment of a fragmentation unit. Every packet of any other
// codec passes; a packet too short to tell does not.
bool rtp_opens_picture(int codec, const uint8_t* packet, size_t length);

// The payload of an RTP packet (after CSRCs and header extension); false when
// the header does not fit.
bool rtp_payload(const uint8_t* packet, size_t length, const uint8_t*& payload, size_t& payload_length);

// True when the RTP packet is a single NAL unit that only leads a picture
// (H.264 SPS, PPS, SEI or access unit delimiter; H.265 VPS, SPS, PPS, prefix
// SEI or delimiter): the picture's own packets follow it.
bool rtp_leads_picture(int codec, const uint8_t* packet, size_t length);
