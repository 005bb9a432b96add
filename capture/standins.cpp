// Capture steps whose real implementation is not built yet. The capture step
// blocks until a restart is asked for (or a few seconds pass) so the main
// loop turns cycles at a human pace instead of spinning.
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"

bool has_sdi_receiver() { return false; }
void start_aaa_service() {}
void start_it66021_monitor() {}
void g711_init() {}
void open_audio_encoders() {}
void apply_overlay() {}
void init_g711_output() {}
void start_encoding() {}
void start_timer_osd() {}
void stop_timer_osd() {}
void close_audio_encoders() {}

void run_stream_capture() {
  if (!capture_enter_loop()) return;
  wait_for_restart(2000);
  capture_running.store(false);
}
