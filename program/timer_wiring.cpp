// Start-up's view of the timer thread: the hooks into capture, the outputs and
// the device services.
#include "program/timer_wiring.h"

#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/input_monitor.h"
#include "capture/no_signal.h"
#include "core/timer_monitor.h"
#include "device/daemons/aux_daemons.h"
#include "device/device_services.h"
#include "device/panel/front_panel.h"
#include "device/panel/panel_leds.h"
#include "device/probe/ping_status.h"
#include "device/radio/g4_modem.h"
#include "outputs/publish_threads.h"
#include "servers/net/held_summaries.h"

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
  h.set_video_online = set_video_online;
  h.get_video_online = get_video_online;
  h.set_audio_online = set_audio_online;
  h.set_wifi_led = set_wifi_led;
  h.oled_tick = oled_tick;
  h.check_remserial = check_remserial;
  h.check_frpc = check_frpc;
  h.start_ping_status = start_ping_status;
  h.g4_query_dial_state = g4_query_dial_state;
  h.g4_query_signal = g4_query_signal;
  h.sap_tick = sap_tick;
  h.report_held_lines = [] { report_held_summaries(); };
  start_timer_monitor_with(std::move(h));
}
