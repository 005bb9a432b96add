// Capture steps whose real implementation is not built yet.
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"

void apply_overlay() {}
void start_timer_osd() {}
void stop_timer_osd() {}
void select_audio_input(int) {}
void start_audio_capture(int) {}
void stop_audio_capture() {}
