// Bitstream helpers of the output slots: NAL unit search and the AAC AudioSpecificConfig.
#pragma once
#include <cstddef>
#include <cstdint>

// Finds the first NAL unit of type `wanted` at or after `offset` in an Annex B
// access unit, looking at four-byte start codes only (none in the last five
// bytes). On success offset is the unit's start code, size runs to the next
// start code or the end, and the result is `wanted`; otherwise -1.
int find_nal_unit(int codec, const uint8_t* data, size_t length, int wanted, int& offset, int& size);

// The two-byte MPEG-4 AudioSpecificConfig (AAC-LC) for an audio codec code:
// codes 1 and 2 describe the core of an HE-AAC stream (half the rate; 2 is mono).
void make_aac_config(int audio_codec, int sample_rate, int channels, uint8_t out[2]);
