// The WHIP publisher program, one instance per stream whose whip_publish_enable
// is set, started and stopped with the stream's outputs.
#pragma once
#include <string>
#include <sys/types.h>

// The program's box path; it takes "-i" stream index and "-p" the stream's
// private-format HTTP path and runs until it gets SIGUSR1.
extern const char* const whip_program_path;

// Main thread, from muxer_manager::start_stream: starts the program in the background.
void start_whip(int stream, const std::string& path);
// Main thread, from muxer_manager::stop_stream: asks the stream's instances to
// end (SIGUSR1) and waits about 200 ms for each; one that keeps running is
// left alone and asked again at the next stop.
void stop_whip(int stream);
// The process id of a running instance of the stream (the oldest), -1 when none.
pid_t find_whip_pid(int stream);
