// The image-tuning service: one long-lived thread holding /dev/iav for the
// chip maker's image-tuning flow.
#include "capture/cycle_steps.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/clock.h"
#include "platform/iav.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct aaa_service {
  int fd = -1;
  std::atomic<bool> running{false};
  std::unique_ptr<std::thread> thread;

  void run() {
    set_thread_name("aaa_service");
    if (fd < 0) fd = platform::iav_open("/dev/iav");
    if (fd < 0) {
      unregister_thread(false);
      return;
    }
    platform::create_img_flow(fd);
    log_info("create_img_flow OK");
    while (running.load()) platform::sleep_ms(1000);
    unregister_thread(false);
  }
};

}  // namespace

void start_aaa_service() {
  static std::mutex mutex;
  static aaa_service* service = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  platform::video_platform_start();
  if (!service) service = new aaa_service;  // lives for the process with its thread
  if (service->running.load() || (service->thread && service->thread->joinable())) return;
  service->running = true;
  service->thread = std::make_unique<std::thread>([] { service->run(); });
  service->thread->detach();
}
