// The reachability probe: public host names first, then public resolvers by
// address, then the default gateway; the first that answers decides.
#include "device/probe/ping_status.h"

#include "core/config/config.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "core/validate.h"
#include "device/net/lease_tracker.h"
#include "platform/clock.h"
#include "platform/command_runner.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <resolv.h>

namespace {

// Names test DNS and the route together, the bare addresses below only the route, which is how
// run() tells a DNS failure from a lost uplink.
const char* const host_names[6] = {"www.baidu.com", "www.qq.com", "www.163.com",
                                   "www.google.com", "www.bing.com", "www.cloudflare.com"};
const char* const resolvers[4] = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.1.1.1"};

std::mutex instance_mutex;
ping_status* instance_ptr = nullptr;

ping_status& instance() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (!instance_ptr) instance_ptr = new ping_status;  // lives until process exit
  return *instance_ptr;
}

}  // namespace

ping_status::ping_status() = default;

// The probe thread works on this object, and destroying a joinable std::thread ends the process,
// so the probe is waited for first.
ping_status::~ping_status() { join(); }

void ping_status::join() {
  if (thread_ && thread_->joinable()) {
    thread_->join();
    --running_;
  }
  thread_.reset();
}

// std::thread has no timed join, so the wait is for done_, which the thread sets after run()
// returns; the join behind it is then short. The caller must have checked that thread_ is
// joinable.
bool ping_status::try_join_for_ms(int ms) {
  {
    std::unique_lock<std::mutex> lock(done_mutex_);
    if (!done_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) return false;
  }
  thread_->join();
  return true;
}

void ping_status::check() {
  if (thread_ && thread_->joinable()) {
    if (!try_join_for_ms(1)) return;
    --running_;
    log_debug("ping done %d", running_);
  }
  ++running_;
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    // Cleared before the new thread exists: cleared later, it could wipe out the true of a probe
    // that had already ended, and no later check would join it.
    done_ = false;
  }
  try {
    thread_ = std::make_shared<std::thread>([this] {
      run();
      std::lock_guard<std::mutex> lock(done_mutex_);
      done_ = true;
      done_cv_.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread now: the state stays and the next check tries again.
    --running_;
    thread_.reset();
    log_error("ping: cannot start the probe thread");
  }
}

void ping_status::run() {
  set_thread_name("ping");
  int result;
  if (ping_host_list() == 0) result = ping_reachable;
  else if (ping_resolver_list() == 0) result = ping_dns_failed;
  else result = ping_gateway() == 0 ? ping_lan_only : ping_gateway_failed;
  // Written once, at the end, so readers see the previous result while a probe is under way.
  state_ = result;
  unregister_thread(false);
}

int ping_host(const std::string& host) {
  // The target reaches a shell command line: an address or a plain host name only.
  if (!is_ipv4(host) && !is_host_name(host)) {
    log_error("ping: target refused, not an address or host name");
    return -1;
  }
  char command[265];
  std::snprintf(command, sizeof command, "ping %s -4 -c 2 -W 2", host.c_str());
  return platform::run_command(command);
}

int ping_host_list() {
  for (const char* host : host_names) {
    if (ping_host(host) == 0) return 0;
    ::res_init();  // a resolver file rewritten meanwhile counts for the next name
    // The pause follows the last miss too: six silent names add 6 x 200 = 1200 ms before the
    // resolvers get their turn.
    platform::sleep_ms(200);
  }
  return -1;
}

int ping_resolver_list() {
  for (const char* address : resolvers) {
    if (ping_host(address) == 0) return 0;
    platform::sleep_ms(300);
  }
  return -1;
}

int ping_gateway() {
  std::string gateway = get_default_gateway();
  if (gateway.empty()) return -1;
  return ping_host(gateway) == 0 ? 0 : -1;
}

// Adds the 16-bit words as they lie in memory, folds the carries back in and inverts: 0xffff and
// 0x0002 add up to 0x10001, fold to 0x0002 and give 0xfffd.
uint16_t icmp_checksum(const uint16_t* words, int len) {
  uint32_t sum = 0;
  for (; len > 1; len -= 2) sum += *words++;
  if (len == 1) sum += *reinterpret_cast<const uint8_t*>(words);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

void start_ping_status() {
  const box_config& b = box_cfg();
  if (!b.ping_status_enable || !b.net_check) return;
  instance().check();
}

int get_ping_status() { return instance().state(); }

void reset_ping_status() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  // The destructor joins a running probe with instance_mutex held, so get_ping_status on another
  // thread blocks until it ends.
  delete instance_ptr;
  instance_ptr = nullptr;
}
