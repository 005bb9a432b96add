// The no-signal state: a request that the timer thread sets every 3 s from the
// input's presence, and the latched value the capture loop takes over between
// capture steps, so a whole encoding cycle runs in one mode.
#pragma once

// Timer thread: request no-signal (1) or live (0) encoding. The request for live
// encoding also takes an input format held while the no-signal picture was
// forced (see input_monitor.h): one cycle ends for it, whatever the loop does.
void set_no_signal();
void clear_no_signal();
// 1 when the requested state differs from the latched one (and latches it),
// else 0. Called by the capture loop.
int no_signal_changed();
// True while the encoder runs from the no-signal picture (the latched value).
bool is_no_signal();
// Sets request and latched value alike. Start-up sets 1 when it starts the
// timer thread, so the first cycle encodes the no-signal picture until the
// first video check finds a signal.
void no_signal_reset(int value);

// The raw picture feed of no-signal cycles (width x height NV16 pictures).
void start_no_signal_feed(int width, int height);
void stop_no_signal_feed();
