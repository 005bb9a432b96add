// Start-up's view of the timer thread: the hooks into capture and the outputs.
// The device services' periodic work is not built yet; their hooks stay empty.
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/input_monitor.h"
#include "capture/no_signal.h"
#include "core/timer_monitor.h"
#include "device/device_services.h"
#include "outputs/publish_threads.h"

void start_timer_monitor() {
  // The first cycle runs on the no-signal picture until the first video
  // check has seen the input.
  no_signal_reset(1);
  timer_hooks h;
  h.set_no_signal = set_no_signal;
  h.clear_no_signal = clear_no_signal;
  h.restart_streams = restart_streams;
  h.has_sdi_receiver = has_sdi_receiver;
  h.audio_expected = [] { return audio_encoders_open(0); };
  h.rtmp_state = muxer_get_rtmp_state;
  h.network_apply = network_apply;
  h.sap_tick = sap_tick;
  start_timer_monitor_with(std::move(h));
}
