// The recorder's turns on the writer thread: requests, the record button and
// LED, disk events and space checks.
#pragma once
#include <chrono>

// One turn; called by the writer thread after every item and whenever it
// wakes. Runs the steps that are due (the record step about every 50 ms, the
// disk step when a mount request or a disk event waits, the space step about
// every 3 s or when asked) and answers when the next one falls due.
std::chrono::steady_clock::time_point disk_writer_poll();
// Writer thread: the recorder has nothing to do on a schedule. No recording
// is wanted or written, no overflow waits to drain, cycle recording is off
// and the record button rests with no sample owed; only a request, a disk
// event, queued data, a change of the settings or the button moving (see
// record_button_moved) gives it work.
bool recorder_idle();
// Writer thread: the record button's line moved; the next record step
// samples it.
void record_button_moved();
// Starts recording when the disk allows it.
void goto_recording();
// Makes sure the stream-0 output that the record type needs is switched on.
void check_stream_open();
// Writer thread: run the space step at the next turn.
void request_space_check();
