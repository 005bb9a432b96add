// The image-tuning service: one long-lived thread holding /dev/iav for the
// chip maker's image-tuning flow.
#include "capture/cycle_steps.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/iav.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct aaa_service {
  int fd = -1;
  std::mutex mutex;
  std::condition_variable stopped;
  bool running = false;
  std::thread thread;

  void run() {
    set_thread_name("aaa_service");
    if (fd < 0) fd = platform::iav_open("/dev/iav");
    if (fd < 0) {
      unregister_thread(false);
      return;
    }
    platform::create_img_flow(fd);
    log_info("create_img_flow OK");
    // Nothing more to do: the flow keeps the device handle for the process.
    std::unique_lock<std::mutex> lock(mutex);
    stopped.wait(lock, [this] { return !running; });
    lock.unlock();
    unregister_thread(false);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
    }
    stopped.notify_all();
    if (thread.joinable()) thread.join();
  }

  // A process that returns from main without stop_aaa_service (a test) ends
  // the thread before the objects it uses are destroyed.
  ~aaa_service() { stop(); }
};

std::mutex start_mutex;

aaa_service& the_service() {
  static aaa_service service;
  return service;
}

}  // namespace

void stop_aaa_service() {
  std::lock_guard<std::mutex> lock(start_mutex);
  the_service().stop();
}

void start_aaa_service() {
  std::lock_guard<std::mutex> lock(start_mutex);
  aaa_service& service = the_service();
  platform::video_platform_start();
  {
    std::lock_guard<std::mutex> state(service.mutex);
    if (service.running || service.thread.joinable()) return;
    service.running = true;
  }
  service.thread = std::thread([&service] { service.run(); });
}
