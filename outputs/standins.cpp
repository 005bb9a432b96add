// Output steps whose real implementation is not built yet.
#include "outputs/cycle_steps.h"
#include "outputs/muxer_slot.h"

void disk_init() {}
void start_usb_monitor() {}
void stop_recording() {}
