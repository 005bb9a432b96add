// The request bodies the web server holds for clients that have not proven a
// login, counted over every connection together.
#pragma once
#include <cstdint>

// What all such bodies together may hold; a request that would go beyond it
// is refused (and its connection closed) before its body is read.
constexpr uint64_t max_unproven_body_total = 4 * 1024 * 1024;

// One request's part of the budget, given back when it is released or
// destroyed. Taken and released on the web dispatcher; the count itself may
// be read from any thread.
class unproven_body_share {
 public:
  unproven_body_share() = default;
  ~unproven_body_share() { release(); }
  unproven_body_share(const unproven_body_share&) = delete;
  unproven_body_share& operator=(const unproven_body_share&) = delete;

  // Takes bytes on top of what this share holds; false, with nothing taken,
  // when they would pass the budget.
  bool take(uint64_t bytes);
  void release();

 private:
  uint64_t bytes_ = 0;
};

// Bytes held now by all shares.
uint64_t unproven_body_held();
