// The table of admitted connections: counts in total and per key, and the
// choice of the connection that makes room for a newcomer.
#include "servers/net/conn_admission.h"

#include "core/log.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

namespace {

struct admitted_entry {
  std::string key;
  std::weak_ptr<admitted_conn> conn;
};

// Events counted between two log lines, one line at most every 10 s.
struct rate_limited_report {
  int64_t since_logged = 0;
  int64_t last_logged_ms = -1;
  // Counts one; true when a line is due now (the count is then the caller's
  // to print and starts again).
  bool count(int64_t now) {
    ++since_logged;
    if (last_logged_ms >= 0 && now - last_logged_ms < 10000) return false;
    last_logged_ms = now;
    return true;
  }
};

struct admission_table {
  std::mutex mutex;
  std::unordered_map<uint64_t, admitted_entry> entries;  // by slot serial
  std::unordered_map<std::string, int> by_key;
  uint64_t next_serial = 1;
  rate_limited_report refusals;
  rate_limited_report displacements;
};

// Kept for the life of the process: a connection thread that ends while the
// process exits still gives its slot back here.
admission_table& table() {
  static admission_table* t = new admission_table;
  return *t;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Under the table's lock.
void forget(admission_table& t, std::unordered_map<uint64_t, admitted_entry>::iterator it) {
  auto k = t.by_key.find(it->second.key);
  if (k != t.by_key.end() && --k->second <= 0) t.by_key.erase(k);
  t.entries.erase(it);
}

int held_by(const admission_table& t, const std::string& key) {
  auto it = t.by_key.find(key);
  return it == t.by_key.end() ? 0 : it->second;
}

// Under the table's lock: the connection to end for a newcomer under key, or
// entries.end(). Only a connection quiet long enough qualifies, and only from
// a key holding at least two more than the newcomer's, so that newcomers
// even the table out instead of taking places from each other in turn. Of
// those the key holding the most goes first, then the longest quiet. keep
// receives the connections looked at; they are let go of after the lock.
std::unordered_map<uint64_t, admitted_entry>::iterator pick_displaced(
    admission_table& t, const std::string& key, int64_t now, std::vector<std::shared_ptr<admitted_conn>>& keep) {
  int newcomer_holds = held_by(t, key);
  keep.reserve(t.entries.size());
  auto best = t.entries.end();
  int best_holds = 0;
  int64_t best_quiet = 0;
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    int holds = held_by(t, it->second.key);
    if (holds < newcomer_holds + 2 || holds < best_holds) continue;
    std::shared_ptr<admitted_conn> conn = it->second.conn.lock();
    if (!conn) continue;
    int64_t quiet = conn->quiet_for_ms(now);
    keep.push_back(std::move(conn));
    if (quiet < quiet_before_displaced_ms) continue;
    if (best != t.entries.end() && holds == best_holds && quiet <= best_quiet) continue;
    best = it;
    best_holds = holds;
    best_quiet = quiet;
  }
  return best;
}

}  // namespace

conn_slot::conn_slot(conn_slot&& other) noexcept : serial_(other.serial_) { other.serial_ = 0; }

conn_slot& conn_slot::operator=(conn_slot&& other) noexcept {
  if (this != &other) {
    release();
    serial_ = other.serial_;
    other.serial_ = 0;
  }
  return *this;
}

conn_slot::~conn_slot() { release(); }

void conn_slot::release() {
  if (!serial_) return;
  uint64_t serial = serial_;
  serial_ = 0;
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Gone already when the connection was ended to make room: its place went
  // to the newcomer then.
  auto it = t.entries.find(serial);
  if (it != t.entries.end()) forget(t, it);
}

void conn_slot::watch(const std::shared_ptr<admitted_conn>& conn) {
  if (!serial_) return;
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(serial_);
  if (it != t.entries.end()) it->second.conn = conn;
}

std::string peer_key(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      // One host holds a whole /64: its addresses count as one.
      in6_addr prefix = a->sin6_addr;
      std::memset(&prefix.s6_addr[8], 0, 8);
      ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
      return std::string(text) + "/64";
    }
  }
  return text;
}

conn_slot admit_connection(const std::string& key) { return admit_connection(key, current_connection_caps()); }

conn_slot admit_connection(const std::string& key, const connection_caps& caps) {
  admission_table& t = table();
  conn_slot slot;
  // Declared before the lock: a connection looked at may be let go of last
  // here, and its slot then takes the lock.
  std::vector<std::shared_ptr<admitted_conn>> keep;
  std::shared_ptr<admitted_conn> displaced;
  std::lock_guard<std::mutex> lock(t.mutex);
  int64_t now = now_ms();
  int holds = held_by(t, key);
  if (int(t.entries.size()) >= caps.total) {
    auto victim = holds < caps.per_address ? pick_displaced(t, key, now, keep) : t.entries.end();
    if (victim == t.entries.end()) {
      if (t.refusals.count(now)) {
        if (holds >= caps.per_address)
          log_info("connection from %s refused: %d open from there (its share of a full table is %d), "
                   "%lld refused since the last report",
                   key.c_str(), holds, caps.per_address, (long long)t.refusals.since_logged);
        else
          log_info("connection from %s refused: %d open (cap %d), none quiet to make room, "
                   "%lld refused since the last report",
                   key.c_str(), int(t.entries.size()), caps.total, (long long)t.refusals.since_logged);
        t.refusals.since_logged = 0;
      }
      return slot;
    }
    displaced = victim->second.conn.lock();
    if (t.displacements.count(now)) {
      log_info("connection from %s admitted in place of a quiet one from %s (%d open from there), "
               "%lld made room since the last report",
               key.c_str(), victim->second.key.c_str(), held_by(t, victim->second.key),
               (long long)t.displacements.since_logged);
      t.displacements.since_logged = 0;
    }
    // Its place is the newcomer's at once; its thread ends it.
    forget(t, victim);
    if (displaced) displaced->end_for_newcomer();
    keep.push_back(std::move(displaced));
  }
  uint64_t serial = t.next_serial++;
  t.entries.emplace(serial, admitted_entry{key, {}});
  ++t.by_key[key];
  slot.serial_ = serial;
  return slot;
}

int admitted_connections() {
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return int(t.entries.size());
}

int admitted_connections(const std::string& key) {
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return held_by(t, key);
}
