// Annex B start codes and NAL unit types of H.264 and H.265: no I/O, no state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/codec/codec_codes.h"


namespace nal_type {
// H.264
constexpr uint8_t h264_idr = 5, h264_sei = 6, h264_sps = 7, h264_pps = 8, h264_aud = 9;
// H.265
constexpr uint8_t h265_idr_w_radl = 19, h265_idr_n_lp = 20, h265_cra = 21, h265_vps = 32, h265_sps = 33,
                  h265_pps = 34, h265_aud = 35, h265_prefix_sei = 39, h265_suffix_sei = 40;
}  // namespace nal_type

// Position of the next start code (00 00 01, a longer run of zeros accepted)
// at or after data: the first zero byte of the run. The NAL unit type (H.264:
// low 5 bits; H.265: bits 1-6 of the byte after the 01) goes to *type.
// nullptr when the buffer ends before a start code and its type byte.
const uint8_t* next_h264_nal(const uint8_t* data, size_t length, uint8_t* type);
const uint8_t* next_h265_nal(const uint8_t* data, size_t length, uint8_t* type);

// Length of the start code at p (3 for 00 00 01, 4 for 00 00 00 01, ...);
// 0 when p holds none. length counts the bytes available from p.
size_t start_code_length(const uint8_t* p, size_t length);

// Type of the NAL unit whose header byte is at p.
inline uint8_t h264_nal_unit_type(uint8_t header) { return header & 0x1f; }
inline uint8_t h265_nal_unit_type(uint8_t header) { return (header >> 1) & 0x3f; }
