// Host-only frame dump: with ENCODERD_DUMP_DIR set, every frame that passes
// the video router is written to one elementary-stream file per stream and
// cycle ("s<stream>_c<cycle>.h264|.h265|.mjpeg"), with one line per frame in
// "s<stream>_c<cycle>.txt": kind, 90 kHz pts, length. Each file starts at a
// key picture so it decodes on its own.
#pragma once

// Main thread, around each capture loop.
void frame_dump_begin_cycle();
void frame_dump_end_cycle();
// The number in the file names of the current (or last) cycle.
int frame_dump_cycle();
