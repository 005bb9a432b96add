// The latched no-signal state that decides how a cycle encodes.
#pragma once

// True while the encoder runs from the no-signal picture.
bool is_no_signal();
// 1 when the requested state differs from the latched one (and latches it),
// else 0. Called by the capture loop.
int no_signal_changed();

// The raw picture feed of no-signal cycles (width x height NV16 pictures).
void start_no_signal_feed(int width, int height);
void stop_no_signal_feed();
