// Joins the pieces (slices, tiles) of a picture in one buffer shared by all
// streams (JPEG pictures in blocks of their own, which a sink may keep); a
// picture is delivered when the next frame start of any stream arrives. Main
// thread only.
#pragma once
#include <cstddef>
#include <cstdint>

// Appends one piece; with frame_start set, first delivers the pending picture.
// A parameter-set block (kind 2) is delivered at once and never copied.
void assemble_frame(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                    int frame_start);

// Drops the pending picture, so nothing of one capture loop reaches the next.
void discard_pending_frame();
