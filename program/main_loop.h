// Start-up and the main loop of encoding cycles.
#pragma once

// The fixed start-up order, then the main loop; returns once an exit signal
// has ended it and the services have stopped: the process's exit status, 1
// when a PC build ended because its servers could not start.
int encoderd_main(int argc, char** argv);

// One pass of the main loop: build, capture, tear down.
void run_encoding_cycle();
// Runs cycles until an exit is asked for.
void run_main_loop();
// Start-up steps 1-23 (everything before the main loop); false when a
// server could not start and asked for a reboot.
bool run_startup(int argc, char** argv);
// Deletes every file of the fragmented-MP4 scratch directory.
void clear_fmp4_cache();
