/*
 * Keeps two counts of held body bytes, one over all shares and one per client key, and refuses
 * what would pass either limit. A share's hold takes only the growth since its last success, and
 * release gives all of it back. Both counts change under one lock, so the per-key counts add up to
 * the total.
 */
#include "servers/net/body_budget.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "servers/net/conn_admission.h"

namespace {

std::atomic<uint64_t> total{0};
std::mutex lock;
std::unordered_map<std::string, uint64_t> by_key;  // under lock; keys holding nothing are erased

}  // namespace

bool unproven_body_share::would_fit(const std::string& peer_address, const std::string& local_address,
                                    uint64_t bytes) const {
  // Counted as the connection table counts it, so one client holds one part
  // whichever of its addresses it comes from.
  std::string key = key_.empty() ? peer_key(peer_address, local_address) : key_;
  std::lock_guard<std::mutex> hold(lock);
  auto it = by_key.find(key);
  uint64_t of_key = it == by_key.end() ? 0 : it->second;
  uint64_t now = total.load();
  return bytes <= max_unproven_body_total - now && bytes <= max_unproven_body_per_address - of_key;
}

bool unproven_body_share::hold(const std::string& peer_address, const std::string& local_address, uint64_t bytes) {
  if (bytes <= bytes_) return true;
  if (key_.empty()) key_ = peer_key(peer_address, local_address);
  uint64_t more = bytes - bytes_;
  std::lock_guard<std::mutex> guard(lock);
  uint64_t& of_key = by_key[key_];
  // Neither count ever passes its limit, so these subtractions cannot wrap. A share at 100000
  // bytes asked for 150000 needs room for 50000 more.
  if (more > max_unproven_body_total - total.load() || more > max_unproven_body_per_address - of_key) {
    // The lookup above made an entry if the key had none; a refusal must not leave it there at
    // zero.
    if (of_key == 0) by_key.erase(key_);
    return false;
  }
  of_key += more;
  total += more;
  bytes_ = bytes;
  return true;
}

void unproven_body_share::release() {
  if (bytes_ == 0) return;
  std::lock_guard<std::mutex> guard(lock);
  auto it = by_key.find(key_);
  if (it != by_key.end() && (it->second -= bytes_) == 0) by_key.erase(it);
  total -= bytes_;
  bytes_ = 0;
}

uint64_t unproven_body_held() { return total.load(); }

uint64_t unproven_body_held(const std::string& peer_address, const std::string& local_address) {
  std::string key = peer_key(peer_address, local_address);
  std::lock_guard<std::mutex> guard(lock);
  auto it = by_key.find(key);
  return it == by_key.end() ? 0 : it->second;
}
