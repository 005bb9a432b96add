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
#include <functional>
#include <mutex>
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

bool is_exit_signal(int signal) { return signal == SIGTERM || signal == SIGINT; }

#ifdef ENCODERD_TEST_SEAMS
std::function<void(int)>& taken_hook() {
  static auto* hook = new std::function<void(int)>;
  return *hook;
}
#endif

// The descriptor's signal stays pending in the kernel until it is read, and
// it is read only under the reboot lock. A reboot that comes back as this
// program started again (host mode) thus either sees the exit and stays
// away, or leaves the signal pending for the new image, whose own watcher
// then stops it.
int first_signal_from(int fd) {
  int signal = 0;
  auto take = [&] {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) != ssize_t(sizeof info)) return false;
    signal = int(info.ssi_signo);
    return true;
  };
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) == 1 && end_reboots_if(take)) return signal;
  }
}

int next_signal_from(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    signalfd_siginfo info{};
    if (::poll(&p, 1, -1) == 1 && ::read(fd, &info, sizeof info) == ssize_t(sizeof info)) return int(info.ssi_signo);
  }
}

// Without a descriptor the only wait takes the signal as it returns. The
// watcher holds `taking` from before it waits until what it took is in
// `in_hand`; a reboot about to come back wakes it with wake_signal and takes
// `taking` itself, so it finds every signal taken, and no signal is taken
// while the process is being replaced.
struct signal_taking {
  std::mutex taking;
  std::atomic<int> in_hand{0};
  pthread_t watcher{};
};
// Ignored by default, so one sent to the process from outside does nothing.
constexpr int wake_signal = SIGURG;

sigset_t waited_without_descriptor() {
  sigset_t set = exit_signals();
  sigaddset(&set, wake_signal);
  return set;
}

int first_signal_taken() {
  static auto* s = new signal_taking;  // never destroyed: a reboot may come back during exit
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wake_signal);
  ::pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  s->watcher = ::pthread_self();
  set_exit_signal_taker({[] {
                           ::pthread_kill(s->watcher, wake_signal);
                           s->taking.lock();
                           return s->in_hand.load() != 0;
                         },
                         [] { s->taking.unlock(); }});
  const sigset_t waited = waited_without_descriptor();
  int signal = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(s->taking);
      const int got = ::sigwaitinfo(&waited, nullptr);
      if (is_exit_signal(got)) {
#ifdef ENCODERD_TEST_SEAMS
        if (taken_hook()) taken_hook()(got);
#endif
        s->in_hand = got;
      }
    }
    if (end_reboots_if([&] { return (signal = s->in_hand.load()) != 0; })) return signal;
  }
}

int next_signal_taken() {
  const sigset_t waited = waited_without_descriptor();
  for (;;) {
    const int got = ::sigwaitinfo(&waited, nullptr);
    if (is_exit_signal(got)) return got;
  }
}

}  // namespace

void hold_exit_signals() {
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

#ifdef ENCODERD_TEST_SEAMS
void set_exit_signal_taken_hook_for_tests(std::function<void(int)> hook) { taken_hook() = std::move(hook); }
#endif

void start_exit_watcher() {
  sigset_t set = exit_signals();
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0)
    log_error("exit signals cannot be read from a descriptor (%s): they are waited for with sigwait",
              std::strerror(errno));
  std::thread([fd] {
    set_thread_name(exit_watcher_name);
    const int signal = fd >= 0 ? first_signal_from(fd) : first_signal_taken();
    log_info("signal %d: stopping", signal);
    request_exit();
    // A second exit signal (a second Ctrl-C) while the stop runs ends the
    // process at once, as the signal's own action would. This thread is left
    // waiting when main returns: it touches nothing that exit destroys, so
    // only plain system calls from here on.
    const int second = fd >= 0 ? next_signal_from(fd) : next_signal_taken();
    static const char line[] = "a second exit signal during the stop: ending at once\n";
    ssize_t written = ::write(2, line, sizeof line - 1);
    (void)written;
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
