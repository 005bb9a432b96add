// The streams' SRT listeners and callers, for the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>

class srt_muxer;
srt_muxer& stream_srt_listener(int index);  // index 0..8
srt_muxer& stream_srt_caller(int index);

// Main thread, from muxer_manager::start_stream / stop_stream: opens the
// listener when srt_enable is set; closes the listener and the caller.
void srt_start_stream(int index);
void srt_stop_stream(int index);

// Main thread, with every TS chunk of the stream when srt_enable is set. A
// failed send drops the receivers and reopens the listener; a listener that
// cannot open is tried again at most once a second.
void srt_listener_send(int index, const uint8_t* data, size_t length);

// The state of the stream's SRT caller: 0 connected, -1 not connected or the
// last send failed. Any thread.
int muxer_get_srt_state(int index);

// Puts the callers behind the "srt" publishing threads (once, at start-up).
void install_srt_caller_port();
