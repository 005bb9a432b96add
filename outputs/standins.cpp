// Output steps whose real implementation is not built yet.
#include "outputs/cycle_steps.h"

void disk_init() {}
void start_usb_monitor() {}
void reset_flv_splitters() {}
void reset_fmp4_splitters() {}
void reset_hls_segment_buffers() {}
int muxer_start() { return 0; }
void muxer_stop() {}
