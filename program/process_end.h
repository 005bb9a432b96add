// How the process ends when it is told to (SIGTERM, SIGINT): the encoding
// cycle ends, the services stop with their threads joined, and only then does
// main return and the process's objects go.
#pragma once
#include <functional>

// First thing in main, before any thread starts: the exit signals are taken
// by the watcher alone, never by a thread that happens to be running.
void hold_exit_signals();
// Start-up: the thread that waits for an exit signal and asks the main loop to end.
void start_exit_watcher();
// Test builds only: runs on the watcher when, having no descriptor to read the
// exit signals from, it has taken one from the kernel and not yet recorded it.
void set_exit_signal_taken_hook_for_tests(std::function<void(int)> hook);
// Whether an exit has been asked for; the main loop starts no cycle after it.
bool exit_requested();
// Any thread: asks the main loop to end the current cycle and stop.
void request_exit();
// Main thread, after the last cycle: stops the encoder, audio capture, the
// servers and their memory return, the upload writer, the recorder, the
// timer, the monitors and responders and the emulated board's control socket
// and reboot, each with its threads joined.
void stop_services();
// Main thread, after stop_services: logs every other thread that still runs,
// or that none does.
void report_threads_left();
