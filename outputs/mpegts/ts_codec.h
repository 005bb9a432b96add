// Codec facts the TS muxer needs: start-code scans, AC-3 header fields, Opus
// packet durations and DVB text checks. No I/O, no state.
#pragma once
#include <cstddef>
#include <cstdint>

namespace mpegts {

// True when the buffer opens with a 3- or 4-byte Annex B start code and holds
// more than a start code (the H.264/H.265 muxing check).
bool has_annexb_start(const uint8_t* data, size_t size);

// What the NAL scan up to the first picture found.
struct au_scan {
  bool has_aud = false;             // an access unit delimiter before the first picture
  bool has_parameter_set = false;   // an SPS (H.264) or VPS (H.265) before the picture
  bool first_picture_is_irap = false;  // IDR slice (H.264), IRAP 16-23 (H.265)
};

au_scan scan_h264_access_unit(const uint8_t* data, size_t size);
au_scan scan_h265_access_unit(const uint8_t* data, size_t size);

// Fields of an AC-3 sync frame header; ok is false when no header parses.
struct ac3_header {
  bool ok = false;
  uint8_t bsid = 0;
  uint8_t bsmod = 0;
  uint8_t acmod = 0;
  uint8_t dsurmod = 0;
};
ac3_header parse_ac3_header(const uint8_t* data, size_t size);

// The DVB AC-3 descriptor's component_type for a parsed header.
uint8_t ac3_component_type(const ac3_header& h);

// Duration of an Opus packet in 48 kHz samples from its TOC; 0 when it cannot
// be told, or when it exceeds 120 ms (5760 samples), which sets *too_long.
int opus_packet_samples(const uint8_t* data, size_t size, bool* too_long);

// Strict UTF-8 validity of a NUL-terminated text, and whether it has a
// character above U+007F.
bool utf8_valid(const char* text, bool* has_multibyte);

}  // namespace mpegts
