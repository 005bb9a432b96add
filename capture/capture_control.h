// capture_running and restart_streams: how anything asks for a new encoding cycle.
#pragma once
#include <atomic>

// Keeps the bitstream capture loop running; cleared by restart_streams.
extern std::atomic<bool> capture_running;

// Ends the current encoding cycle; the next one applies the settings as they
// then stand. Safe from any thread; a request made while the cycle is still
// being set up is kept and ends that cycle as soon as capture starts.
void restart_streams();

// Main thread, at the start of each cycle's set-up: a restart requested from
// here on ends this cycle.
void capture_begin_cycle();
// Main thread: sets capture_running unless a restart arrived during set-up;
// returns whether capture should run.
bool capture_enter_loop();
