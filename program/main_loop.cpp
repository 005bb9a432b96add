// Process start-up and the encoding cycles of the main thread.
#include "program/main_loop.h"

#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "core/config/config.h"
#include "core/log.h"
#include "core/reboot.h"
#include "core/startup/command_line.h"
#include "core/startup/descriptor_limit.h"
#include "core/startup_gate.h"
#include "core/stats.h"
#include "core/thread_registry.h"
#include "core/time_util.h"
#include "core/timer_monitor.h"
#include "device/device_services.h"
#include "outputs/cycle_steps.h"
#include "outputs/ffmpeg_log.h"
#include "outputs/publish/hls_upload_streams.h"
#include "platform/command_runner.h"
#include "program/process_end.h"
#include "program/timer_wiring.h"
#include "servers/net/held_summaries.h"
#include "servers/net/memory_return.h"
#include "servers/servers.h"

namespace {

// On the board the box reboots when its servers cannot start, and comes up
// again once whatever held their ports has gone. The emulated box comes back
// as this program started again beside the same other program, so on a PC it
// ends instead of restarting for ever.
#ifdef ENCODERD_HOST
constexpr bool servers_failing_reboots = false;
#else
constexpr bool servers_failing_reboots = true;
#endif

}  // namespace

void clear_fmp4_cache() {
  const char* command = "rm /tmp/fmp4/*";
  log_info("%s", command);
  platform::run_command(command);
}

bool run_startup(int argc, char** argv) {
  parse_command_line(argc, argv);
  has_sdi_receiver();
  set_thread_name("main");
  raise_descriptor_limit();
  start_aaa_service();
  install_device_facts();
  install_device_queries();
  config_load();
  apply_time_zone();
  init_system_clock();
  mark_start_time();
  start_record_disk();
  empty_startup_hook();
  start_it66021_monitor();
  start_network();
  g711_init();
  start_ntp();
  apply_hostname_and_mdns();
  apply_telnetd();
  start_wifi();
  // A server that cannot listen asks for a reboot (see the servers' start).
  const bool reboot_before = reboot_requested();
  start_memory_return();
  start_web();
  start_rtsp();
  const bool servers_started = reboot_before || !reboot_requested();
  start_discover();
  start_broadcast();
  start_timer_monitor();
  start_g4();
  return servers_started;
}

void run_encoding_cycle() {
  // A restart asked for from here on ends this cycle, even before capture.
  capture_begin_cycle();
  // An exit asked for before that point ended no capture: it ends this cycle.
  if (exit_requested()) return;
  config_validate();
  reset_flv_splitters();
  reset_fmp4_splitters();
  reset_hls_segment_buffers();
  open_audio_encoders();
  muxer_start();
  apply_overlay();
  start_sap();
  init_g711_output();
  stats_reset();
  arm_startup_gate();
  start_encoding();
  start_timer_osd();
  run_stream_capture();
  stop_timer_osd();
  muxer_stop();
  close_audio_encoders();
  clear_fmp4_cache();
  if (box_cfg().kick_all) {
    web_close_all();
    rtsp_close_all();
  }
}

void run_main_loop() {
  while (!exit_requested()) run_encoding_cycle();
}

int encoderd_main(int argc, char** argv) {
  install_ffmpeg_log();
  start_exit_watcher();
  int status = 0;
  if (!run_startup(argc, argv) && !servers_failing_reboots) {
    log_error("the servers could not start (see above): ending, as a restart would meet the same ports");
    request_exit();
    status = 1;
  }
  run_main_loop();
  // Nothing of the process may go while a service's thread still runs.
  stop_services();
  // The servers have stopped: what the summaries still hold is told now.
  report_held_summaries(held_lines::all);
  report_held_upload_failures();
  report_threads_left();
  log_info("stopped");
  remove_ffmpeg_log();
  return status;
}
