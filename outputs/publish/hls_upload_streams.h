// The nine streams' HTTPS HLS uploads, for the life of the process.
#pragma once
#include <string>

class https_publisher;
https_publisher& stream_hls_publisher(int index);  // index 0..8

// Puts the publishers behind the "hls.publish" threads (once, at start-up).
void install_hls_upload_port();

// Main thread, from muxer_manager::stop_stream: closes the stream's upload.
void hls_upload_stop_stream(int index);

// At the orderly stop, once the uploads' threads have ended: each upload
// still failing tells the failures it has only counted.
void report_held_upload_failures();

// The status text of the stream's last upload reply ("401" while closed), for
// the status report. Any thread.
std::string muxer_get_hls_publish_status(int index);
