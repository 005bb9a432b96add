// Output steps whose real implementation is not built yet.
#include "outputs/cycle_steps.h"

void disk_init() {}
void start_usb_monitor() {}
int muxer_start() { return 0; }
void muxer_stop() {}
