// The exit signals, and the stop of the services before the process ends.
#include "program/process_end.h"

#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/encoder_setup.h"
#include "core/log.h"
#include "core/reboot.h"
#include "core/thread_registry.h"
#include "core/timer_monitor.h"
#include "device/device_services.h"
#include "device/radio/serial_ports.h"
#include "device/radio/wifi_mode.h"
#include "outputs/cycle_steps.h"
#include "outputs/record/disk_writer.h"
#include "platform/iav.h"
#include "servers/net/memory_return.h"
#include "servers/servers.h"
#include "servers/web/upload_writer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> exit_asked{false};
constexpr const char* exit_watcher_name = "exit_watch";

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
  // The signals are read from a descriptor rather than taken by sigwait: one
  // stays pending in the kernel until it is read, and it is read only under
  // the reboot lock. A reboot that comes back as this program started again
  // (host mode) thus either sees the exit and stays away, or leaves the
  // signal pending for the new image, whose own watcher then stops it.
  sigset_t set = exit_signals();
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0)
    log_error("exit signals cannot be read from a descriptor (%s): they are waited for with sigwait",
              std::strerror(errno));
  std::thread([fd, set] {
    set_thread_name(exit_watcher_name);
    int signal = 0;
    // Returns once an exit signal is pending, leaving it pending.
    auto wait_for_signal = [&] {
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, -1) == 1;
      }
      // sigwait takes the signal as it returns; it goes straight back to the
      // process, blocked in every thread, so that it is taken for good only
      // under the reboot lock, as the descriptor's is.
      const int pending = ::sigwaitinfo(&set, nullptr);
      if (pending <= 0) return false;
      ::kill(::getpid(), pending);
      return true;
    };
    // Takes one pending exit signal without waiting; false when none is.
    auto take_signal = [&] {
      if (fd >= 0) {
        signalfd_siginfo info{};
        if (::read(fd, &info, sizeof info) != ssize_t(sizeof info)) return false;
        signal = int(info.ssi_signo);
        return true;
      }
      const timespec now{0, 0};
      const int pending = ::sigtimedwait(&set, nullptr, &now);
      if (pending <= 0) return false;
      signal = pending;
      return true;
    };
    while (!wait_for_signal() || !end_reboots_if(take_signal)) {
    }
    log_info("signal %d: stopping", signal);
    request_exit();
    // A second exit signal (a second Ctrl-C) while the stop runs ends the
    // process at once, as the signal's own action would. This thread is left
    // waiting when main returns: it touches nothing that exit destroys, so
    // only plain system calls from here on.
    while (!wait_for_signal() || !take_signal()) {
    }
    static const char line[] = "a second exit signal during the stop: ending at once\n";
    ssize_t written = ::write(2, line, sizeof line - 1);
    (void)written;
    const int second = signal;
    ::signal(second, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, second);
    ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(second);
    ::_exit(128 + second);
  }).detach();
}

bool exit_requested() { return exit_asked.load(std::memory_order_acquire); }

void request_exit() {
  end_reboots();
  exit_asked.store(true, std::memory_order_release);
  restart_streams();
}

void stop_services() {
  // The encoder's threads go first: nothing is handed out any more.
  stop_encoding();
  // Then the timer, which could ask for a restart or a reboot meanwhile.
  stop_timer_monitor();
  end_audio_capture();
  stop_rtsp();
  stop_web();
  stop_memory_return();
  upload_writer_wait();
  if (disk_writer* w = disk_writer::existing()) w->stop();
  // The long-lived monitors and responders, each ended and joined.
  stop_it66021_monitor();
  stop_usb_monitor();
  stop_discover();
  stop_broadcast();
  route_check_stop();
  tty_close_all();
  stop_aaa_service();
  platform::video_platform_stop();
}

void report_threads_left() {
  std::vector<std::string> left;
  // The exit watcher stays, waiting for a second signal (see above).
  for (auto& name : other_running_threads())
    if (name.rfind(std::string(exit_watcher_name) + " (", 0) != 0) left.push_back(name);
  if (left.empty()) {
    log_info("every thread has ended");
    return;
  }
  std::string names;
  for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
  log_error("threads still running at the end: %s", names.c_str());
}
