// Admission of accepted connections against the caps of conn_limits.h,
// counted over every service of the process. Below the total any address
// gets in; a full table makes room for a newcomer by ending a quiet
// connection of the address holding the most, so strangers holding every
// place cannot lock the operator out, and the connections together stay
// below the descriptor limit.
#pragma once
#include "servers/net/conn_limits.h"

#include <cstdint>
#include <memory>
#include <string>

struct sockaddr_storage;

// What admission may learn of an admitted connection from any thread, and
// the way it ends one to make room.
class admitted_conn {
 public:
  // How long the connection has been quiet at now_ms (steady clock): silent
  // since accept, or idle with nothing to send and no byte either way. -1
  // while it works or streams: such a connection is never ended to make
  // room. One that is ending anyway (its closing answer queued) counts as
  // quiet for ever, so its place goes first. Reads only atomics.
  virtual int64_t quiet_for_ms(int64_t now_ms) const = 0;
  // Ends the connection at once; its server hears the close as for any other.
  virtual void end_for_newcomer() = 0;

 protected:
  ~admitted_conn() = default;
};

// A connection quiet for less than this is left alone: it may have just
// been accepted, or just been answered.
constexpr int64_t quiet_before_displaced_ms = 1000;

// One admitted connection; the count drops when the slot is destroyed, or
// at once when the connection is ended to make room.
class conn_slot {
 public:
  conn_slot() = default;
  conn_slot(conn_slot&& other) noexcept;
  conn_slot& operator=(conn_slot&& other) noexcept;
  conn_slot(const conn_slot&) = delete;
  conn_slot& operator=(const conn_slot&) = delete;
  ~conn_slot();

  explicit operator bool() const { return serial_ != 0; }
  // Gives the slot back at once.
  void release();
  // The connection the slot was taken for: from now on it may be ended to
  // make room while it is quiet. Held weakly.
  void watch(const std::shared_ptr<admitted_conn>& conn);

 private:
  friend conn_slot admit_connection(const std::string& key, const connection_caps& caps);
  uint64_t serial_ = 0;  // 0: not held
};

// The key a connection is counted under: the IPv4 address (also for an
// IPv4-mapped IPv6 peer, so both listener kinds count one client alike), or
// the IPv6 /64 the peer's address lies in, as "prefix::/64".
std::string peer_key(const sockaddr_storage& peer);
// A held slot for a connection counted under key, or an empty one when the
// table is full and room cannot be made: the key already holds its share,
// or no connection is quiet long enough (logged, at most once in 10 s).
// Uses the caps in force now (current_connection_caps).
conn_slot admit_connection(const std::string& key);
conn_slot admit_connection(const std::string& key, const connection_caps& caps);
// Connections holding a slot now: all of them, and those under one key.
int admitted_connections();
int admitted_connections(const std::string& key);
