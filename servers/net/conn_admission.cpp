// Counts of admitted connections, in total and per peer address.
#include "servers/net/conn_admission.h"

#include "core/log.h"
#include "servers/net/conn_limits.h"

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unordered_map>

namespace {

struct admission_counts {
  std::mutex mutex;
  std::unordered_map<std::string, int> by_address;
  int total = 0;
  int64_t refusals = 0;          // since the last refusal was logged
  int64_t last_logged_ms = -1;
};

// Kept for the life of the process: a connection thread that ends while the
// process exits still gives its slot back here.
admission_counts& counts() {
  static admission_counts* c = new admission_counts;
  return *c;
}

constexpr int64_t refusal_log_interval_ms = 10000;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void give_back(const std::string& address) {
  admission_counts& c = counts();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.by_address.find(address);
  if (it != c.by_address.end() && --it->second <= 0) c.by_address.erase(it);
  --c.total;
}

}  // namespace

conn_slot::conn_slot(conn_slot&& other) noexcept : address_(std::move(other.address_)), held_(other.held_) {
  other.held_ = false;
}

conn_slot& conn_slot::operator=(conn_slot&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::move(other.address_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

conn_slot::~conn_slot() { release(); }

void conn_slot::release() {
  if (!held_) return;
  held_ = false;
  give_back(address_);
}

std::string peer_key(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  return text;
}

conn_slot admit_connection(const std::string& address) {
  connection_caps caps = current_connection_caps();
  admission_counts& c = counts();
  conn_slot slot;
  std::lock_guard<std::mutex> lock(c.mutex);
  int& from_address = c.by_address[address];
  if (c.total < caps.total && from_address < caps.per_address) {
    ++from_address;
    ++c.total;
    slot.address_ = address;
    slot.held_ = true;
    return slot;
  }
  bool address_full = from_address >= caps.per_address;
  ++c.refusals;
  int64_t now = now_ms();
  if (c.last_logged_ms < 0 || now - c.last_logged_ms >= refusal_log_interval_ms) {
    if (address_full)
      log_info("connection from %s refused: %d open from that address (cap %d), %lld refused since the last report",
               address.c_str(), from_address, caps.per_address, (long long)c.refusals);
    else
      log_info("connection from %s refused: %d open (cap %d), %lld refused since the last report", address.c_str(),
               c.total, caps.total, (long long)c.refusals);
    c.last_logged_ms = now;
    c.refusals = 0;
  }
  if (from_address == 0) c.by_address.erase(address);
  return slot;
}

int admitted_connections() {
  admission_counts& c = counts();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.total;
}

int admitted_connections(const std::string& address) {
  admission_counts& c = counts();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.by_address.find(address);
  return it == c.by_address.end() ? 0 : it->second;
}
