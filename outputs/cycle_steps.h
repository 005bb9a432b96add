// Output steps that start-up and every encoding cycle call.
#pragma once

// Start-up.
// The record disk at start-up: the hot-plug monitor listens, then disk_init
// looks at the disk ports, so a disk put in at any moment of start-up is
// mounted.
void start_record_disk();
void disk_init();
void start_usb_monitor();
// The end of the process: the disk hot-plug monitor ends and is joined.
void stop_usb_monitor();

// Every encoding cycle.
void reset_flv_splitters();
void reset_fmp4_splitters();
void reset_hls_segment_buffers();
int muxer_start();
void muxer_stop();
