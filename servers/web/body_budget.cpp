/*
 * Shares reserve bytes from one atomic total by compare-and-swap and subtract them on release.
 */
#include "servers/web/body_budget.h"

#include <atomic>

namespace {
std::atomic<uint64_t> held{0};
}  // namespace

bool unproven_body_share::take(uint64_t bytes) {
  uint64_t now = held.load();
  do {
    // Subtracting from the limit cannot wrap, as held never exceeds it; now + bytes could.
    if (bytes > max_unproven_body_total - now) return false;
  } while (!held.compare_exchange_weak(now, now + bytes));
  bytes_ += bytes;
  return true;
}

void unproven_body_share::release() {
  held -= bytes_;
  // Zeroed so that the destructor's second release subtracts nothing.
  bytes_ = 0;
}

uint64_t unproven_body_held() { return held.load(); }
