// Admission of accepted connections against the caps of conn_limits.h,
// counted over every service of the process: one peer address cannot take
// the ports from everyone else, and the connections together stay below the
// descriptor limit.
#pragma once
#include <string>

struct sockaddr_storage;

// One admitted connection; the count drops when the slot is destroyed.
class conn_slot {
 public:
  conn_slot() = default;
  conn_slot(conn_slot&& other) noexcept;
  conn_slot& operator=(conn_slot&& other) noexcept;
  conn_slot(const conn_slot&) = delete;
  conn_slot& operator=(const conn_slot&) = delete;
  ~conn_slot();

  explicit operator bool() const { return held_; }
  // Gives the slot back at once.
  void release();

 private:
  friend conn_slot admit_connection(const std::string& address);
  std::string address_;
  bool held_ = false;
};

// The address text a connection is counted under: IPv4 for an IPv4-mapped
// IPv6 peer, so both listener kinds count one client alike.
std::string peer_key(const sockaddr_storage& peer);
// A held slot for a connection from address, or an empty one (logged, at
// most once in 10 s) when that address or the process is at its cap.
conn_slot admit_connection(const std::string& address);
// Connections holding a slot now: all of them, and those from one address.
int admitted_connections();
int admitted_connections(const std::string& address);
