// Capture steps whose real implementation is not built yet.
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"

void g711_init() {}
void open_audio_encoders() {}
void init_g711_output() {}
void close_audio_encoders() {}
