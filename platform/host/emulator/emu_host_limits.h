// Settings the board takes that the host's encoders cannot take as they are:
// what the emulated board makes of them instead, and its note about it.
#pragma once
#include "platform/host/emulator/emu_encoder.h"

#include <cstddef>
#include <string>

namespace emu {

// The most slices the emulated board cuts a picture into.
constexpr int max_board_slices = 8;
// Coding-tree size of the H.265 encoder (its rows bound the slices).
constexpr int h265_ctu_size = 32;
// The most bytes a picture's rate gives it: the bitstream buffer (8 MB)
// holds several pictures of every stream.
constexpr size_t max_picture_bytes = size_t(1) << 20;

// The deblocking offsets both codecs take (each of alpha/tC and beta).
constexpr int max_deblock_offset = 6;

// The largest term of a sample aspect ratio the H.264 encoder writes.
constexpr int max_h264_sar_term = 4096;

// The stream as the host's encoders make it. Slices: what the stream asks
// for, at most max_board_slices and one a row of the codec's blocks (MJPEG
// has none). Bit rate: at most max_picture_bytes a picture, so constant bit
// rate at a low frame rate does not pad pictures past what the buffer
// holds. Deblocking offsets: within max_deblock_offset either way. Sample
// aspect ratio: from 1/width to height/1 of the picture (H.264: terms of at
// most max_h264_sar_term), the nearest end when outside. What differs from
// the asked format is noted once.
stream_format as_made(const stream_format& asked);

// A qp range given high end first ("14~11") as the encoder takes it: the
// low end comes down to the high one.
void order_qp_range(int& lo, int& hi);

// Writes "emulator: <text>" to the error output the first time this text is
// noted in the process, so a setting that is taken otherwise is said once,
// not at every picture or cycle.
void note_once(const std::string& text);

}  // namespace emu
