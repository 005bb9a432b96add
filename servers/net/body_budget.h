// The request bodies the servers hold for clients that have not proven a
// login, counted over every connection together and per client address.
#pragma once
#include <cstdint>
#include <string>

// What all such bodies together may hold, and what those from one address
// (counted as the connection table counts it) may: a few addresses holding
// unfinished bodies leave room for everyone else's.
constexpr uint64_t max_unproven_body_total = 4 * 1024 * 1024;
constexpr uint64_t max_unproven_body_per_address = max_unproven_body_total / 8;

// One request's part of the budget: the body bytes that have arrived and
// wait for the rest, taken as they arrive (never from the length a head
// announces), given back when it is released or destroyed. Taken and
// released on the web dispatcher; the counts may be read from any thread.
class unproven_body_share {
 public:
  unproven_body_share() = default;
  ~unproven_body_share() { release(); }
  unproven_body_share(const unproven_body_share&) = delete;
  unproven_body_share& operator=(const unproven_body_share&) = delete;

  // Holds bytes in all for the client at peer_address that reached the box
  // at local_address (their text forms, as a connection's chunks carry
  // them): takes what that adds to what this share holds. False, with
  // nothing more taken, when it would pass the budget or the address's part
  // of it.
  bool hold(const std::string& peer_address, const std::string& local_address, uint64_t bytes);
  // Whether bytes more would fit now, for this share's address.
  bool would_fit(const std::string& peer_address, const std::string& local_address, uint64_t bytes) const;
  void release();
  uint64_t held() const { return bytes_; }

 private:
  std::string key_;
  uint64_t bytes_ = 0;
};

// Bytes held now by all shares, and by those of one address (its text form,
// with the one it reached the box at).
uint64_t unproven_body_held();
uint64_t unproven_body_held(const std::string& peer_address, const std::string& local_address);
