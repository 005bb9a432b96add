// Capture steps whose real implementation is not built yet.
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/no_signal.h"

bool has_sdi_receiver() { return false; }
void start_it66021_monitor() {}
void g711_init() {}
void open_audio_encoders() {}
void apply_overlay() {}
void init_g711_output() {}
void start_timer_osd() {}
void stop_timer_osd() {}
void close_audio_encoders() {}
void select_audio_input(int) {}
void start_audio_capture(int) {}
void stop_audio_capture() {}
bool is_no_signal() { return false; }
int no_signal_changed() { return 0; }
void start_no_signal_feed(int, int) {}
void stop_no_signal_feed() {}
