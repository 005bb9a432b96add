// The recorder's turns on the writer thread: requests, the record button and
// LED, disk events and space checks.
#pragma once

// One turn; called by the writer thread after every item and about once per
// millisecond when idle.
void disk_writer_poll();
// Starts recording when the disk allows it.
void goto_recording();
// Makes sure the stream-0 output that the record type needs is switched on.
void check_stream_open();
// Writer thread: run the space step at the next turn.
void request_space_check();
