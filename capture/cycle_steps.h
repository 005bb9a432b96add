// Capture and encoding steps that start-up and every encoding cycle call.
#pragma once

// Start-up.
bool has_sdi_receiver();
void start_aaa_service();
void start_it66021_monitor();
void g711_init();

// The end of the process: each stops its long-lived thread and joins it.
void stop_aaa_service();
void stop_it66021_monitor();
void end_audio_capture();

// Every encoding cycle, in the order the main loop calls them.
void open_audio_encoders();
void apply_overlay();
void init_g711_output();
void start_encoding();
void start_timer_osd();
// Blocks on the main thread until the cycle ends.
void run_stream_capture();
void stop_timer_osd();
void close_audio_encoders();
// Whether this cycle's audio encoders of the group are open, so that outputs
// declare an audio track only when audio frames will come.
bool audio_encoders_open(int group);
// Set by the audio encoders when they open and close.
void set_audio_encoders_open(int group, bool open);

// Audio capture steps that run_stream_capture calls around the capture loop.
void select_audio_input(int input);
void start_audio_capture(int sample_rate);
void stop_audio_capture();
// A cycle with video only: the capture thread, if started, closes the device
// and sleeps until the next start_audio_capture.
void park_audio_capture();
