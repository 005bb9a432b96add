// The parameter-set block at the front of an H.264/H.265 key picture.
#pragma once
#include <cstddef>
#include <cstdint>

// Finds the block that runs from the start code of the last SPS (H.264) or
// VPS (H.265) seen before the first SEI (H.265: prefix SEI) up to, not
// including, that SEI's start code. False when there is no SEI, or no such
// parameter set comes before it. codec is codec_id_h264 or codec_id_h265.
bool find_parameter_set_block(int codec, const uint8_t* data, size_t length, size_t& offset, size_t& size);
