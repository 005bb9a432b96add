// Paced UDP sender of one stream's TS, RTP-TS or private-format datagrams.
#include "outputs/publish/udp_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <regex>
#include <string>

#include "core/config/config.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "outputs/publish/udp_sender_pacer.h"
#include "platform/clock.h"

namespace {

const uint32_t window_capacity[3] = {3, 20, 300};

// 188 bytes x 8 bits x 1000: a TS packet in kbit·µs.
constexpr uint64_t ts_packet_kbit_us = 1504000;

bool is_dotted_ipv4(const char* text) {
  static const std::regex dotted(
      "(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)");
  return std::regex_match(text, dotted);
}

// The numeric IPv4 address of the first result of a name lookup, or "".
std::string resolve_ipv4(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    log_error("getaddrinfo: %s", gai_strerror(rc));
    return {};
  }
  std::string found;
  for (addrinfo* p = res; p && found.empty(); p = p->ai_next) {
    char host[NI_MAXHOST];
    int e = getnameinfo(p->ai_addr, p->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (e != 0)
      log_error("error in getnameinfo: %s", gai_strerror(e));
    else
      found = host;
  }
  freeaddrinfo(res);
  return found;
}

// The longest nap between two looks at the run flag, so that stop is quick.
constexpr uint64_t max_nap_us = 5000;
// The last part of a wait is spent yielding rather than asleep.
constexpr uint64_t spin_us = 200;

void pause_us(int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Pacing runs on steady time: a step of the wall clock (a time set, NTP)
// must neither hold the output back nor send a burst.
uint64_t steady_now_us() { return uint64_t(platform::clock().monotonic_us()); }

}  // namespace

void rate_window::update(uint32_t size, uint64_t t) {
  if (t < last_us) {  // the clock went back
    samples.clear();
    sum = 0;
    rate = 0;
    start_us = 0;
  }
  last_us = t;
  if (size != 0) {
    samples.emplace_back(t, size);
    sum += size;
  }
  while (samples.size() > capacity) {
    start_us = samples.front().first;
    sum -= samples.front().second;
    samples.pop_front();
  }
  if (start_us != 0) rate = t == start_us ? 0 : sum * 1000 / (t - start_us);
}

uint64_t udp_pacing_interval_us(uint32_t ts_once, int64_t flow_kbps) {
  if (flow_kbps <= 0) return 0;
  uint64_t chunk_us = uint64_t(ts_once) * ts_packet_kbit_us / uint64_t(flow_kbps);
  return chunk_us > 100 ? chunk_us - 100 : 0;
}

uint64_t udp_schedule_us(uint64_t bytes, int64_t flow_kbps) {
  return flow_kbps <= 0 ? 0 : bytes * 8000 / uint64_t(flow_kbps);
}

udp_sender::udp_sender() {
  for (int i = 0; i < 3; ++i) windows_[i].capacity = window_capacity[i];
}

udp_sender::~udp_sender() { stop(); }

bool udp_sender::open_socket(const char* local_host, int local_port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(uint16_t(local_port));
  if (!local_host) {
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(local_host, nullptr, &hints, &res) != 0 || !res) return false;
    local.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  end_thread();  // nothing may send on the socket that is replaced
  sock_.close();
  sock_.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_.fd == -1) return false;
  if (::bind(sock_.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    sock_.close();
    return false;
  }
  sock_.ipv6 = false;
  int size = int(box_cfg().udp_sock_buf_size);
  ::setsockopt(sock_.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return true;
}

void udp_sender::start(const char* address, int port, int ttl) {
  // A restart without a stop in between must not leave two pacing threads.
  end_thread();
  if (address && is_dotted_ipv4(address)) {
    sock_.set_group(address, port, ttl);
  } else if (address) {
    std::string numeric = resolve_ipv4(address);
    if (!numeric.empty()) sock_.set_group(numeric.c_str(), port, ttl);
  }
  // The thread takes the flow of this cycle with it.
  int flow = flow_kbps_.load();
  running_ = true;
  std::promise<void> finished;
  done_ = finished.get_future();
  try {
    thread_ = std::thread([this, flow, finished = std::move(finished)]() mutable {
      run(flow);
      finished.set_value();
    });
  } catch (const std::system_error&) {
    running_ = false;
    log_error("udp_sender thread cannot start");
  }
}

void udp_sender::set_flow(int bits_per_second) { flow_kbps_ = bits_per_second / 1000; }

void udp_sender::stop() {
  end_thread();
  sock_.close();  // only once nothing sends on it
  queue_.clear();
}

// Every wait of the thread checks the run flag within 10 ms, so the join is short.
void udp_sender::end_thread() {
  running_ = false;
  if (!thread_.joinable()) return;
  if (done_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    log_info("udp_sender_thread is running");
  thread_.join();
}

bool udp_sender::can_send() const { return sock_.fd != -1 && !sock_.address.empty() && sock_.port != 0; }

void udp_sender::send_now(const uint8_t* data, size_t len) {
  if (!can_send()) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(sock_.port));
  if (inet_pton(AF_INET, sock_.address.c_str(), &to.sin_addr) != 1) return;
  // Errors are not looked at; MSG_NOSIGNAL keeps a broken pipe from ending the process.
  ::sendto(sock_.fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void udp_sender::push(const uint8_t* data, size_t len) {
  if (flow_kbps_.load() <= 0) {
    send_now(data, len);
    return;
  }
  if (queue_.count() >= udp_sender_queue_cap) return;
  varn::owned_copy_result copy = varn::make_owned_copy(data, len);
  if (copy.ok) queue_.push(copy.buf);  // never sent from an unallocated buffer
}

int udp_sender::pop() {
  varn::shared_buffer item;
  if (!queue_.pop(item)) return 0;
  send_now(item.data(), item.size());
  return int(item.size());
}

void udp_sender::update_rates(uint32_t size, uint64_t t_us) {
  for (rate_window& w : windows_) w.update(size, t_us);
}

// Pacing thread "udp_sender". Each datagram leaves at the deadline the pacer
// gives (the interval after the one before, and the flow over the busy
// spell) once no window's rate is above the flow. The thread sleeps until
// shortly before the deadline and gives the rest away in short turns: a
// sleeper woken on a busy machine is often later than the 100 µs the
// interval leaves to make up. Every wait looks at the run flag at least every
// max_nap_us, so stop is quick.
void udp_sender::run(int flow) {
  set_thread_name("udp_sender");
  // Wake-ups as close to the deadline as the kernel can make them, instead of
  // the default 50 µs timer slack: the gap leaves only 100 µs to make up.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  log_debug("flow_kbps:%d", flow);
  const uint32_t ts_once = box_cfg().ts_once;
  const uint64_t interval_us = udp_pacing_interval_us(ts_once, flow);
  log_debug("interval_us:%d", int(std::min<uint64_t>(interval_us, INT_MAX)));
  const uint64_t flow_limit = uint64_t(flow > 0 ? flow : 0);  // kbit/s, against rate x 8
  auto over_flow = [&] {
    for (const rate_window& w : windows_)
      if (flow_limit < 8 * w.rate) return true;
    return false;
  };
  udp_pacer pacer(flow, interval_us, ts_once * 188);
  while (running_) {
    if (queue_.count() == 0) {
      pacer.idle(steady_now_us());
      pause_us(flow < 1 ? 10000 : 200);
      continue;
    }
    update_rates(0, steady_now_us());
    while (running_ && over_flow()) {
      pause_us(100);
      update_rates(0, steady_now_us());
    }
    const uint64_t due = pacer.due();
    for (uint64_t t = steady_now_us(); running_ && t < due; t = steady_now_us()) {
      if (due - t > spin_us)
        pause_us(int64_t(std::min(due - t - spin_us, max_nap_us)));
      else
        std::this_thread::yield();
    }
    if (!running_) break;
    int n = pop();
    if (n == 0) continue;  // emptied by a stop meanwhile
    // Taken once the datagram is out, so that a thread held up between the
    // deadline and the send still leaves the whole gap after it.
    uint64_t sent = steady_now_us();
    pacer.sent(uint32_t(n), sent);
    update_rates(uint32_t(n), sent);
  }
  queue_.clear();
  unregister_thread(false);
}
