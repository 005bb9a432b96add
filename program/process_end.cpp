// The exit signals, and the stop of the services before the process ends.
#include "program/process_end.h"

#include "capture/capture_control.h"
#include "capture/encoder_setup.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "outputs/record/disk_writer.h"
#include "servers/servers.h"
#include "servers/web/upload_writer.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

std::atomic<bool> exit_asked{false};

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void hold_exit_signals() {
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_exit_watcher() {
  std::thread([] {
    set_thread_name("exit_watch");
    sigset_t set = exit_signals();
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    log_info("signal %d: stopping", signal);
    request_exit();
    unregister_thread(false);
  }).detach();
}

bool exit_requested() { return exit_asked.load(std::memory_order_acquire); }

void request_exit() {
  exit_asked.store(true, std::memory_order_release);
  restart_streams();
}

void stop_services() {
  // The encoder's threads go first: nothing is handed out any more.
  stop_encoding();
  stop_rtsp();
  stop_web();
  upload_writer_wait();
  if (disk_writer* w = disk_writer::existing()) w->stop();
}
