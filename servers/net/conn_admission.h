// Admission of accepted connections against the caps of conn_limits.h,
// counted over every service of the process.
//
// A connection is taken in at accept into the places for unfinished heads;
// when the table is full the oldest of those of the address holding the most
// goes to make room, so heads that never finish cannot outlast a real
// client, whose head comes at once. Connections over TLS have a cap and an
// anonymous share of their own, each kept the same way.
// Once its first request head is in, its session decides its place: a client
// that proves the login in that head takes any free place, including those
// kept for the login; one that does not takes an anonymous place, or makes
// room by ending an idle anonymous keep-alive of an address holding more, or
// is refused. A connection that proved the login, or has a request in
// progress, is never ended to make room.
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
  // How long the connection has been idle between requests at now_ms
  // (steady clock): in its idle phase, with nothing received that its
  // session has not taken up and nothing left to send. -1 otherwise. One that
  // is ending anyway (its closing answer queued) counts as idle for ever, so
  // its place goes first. Reads only atomics.
  virtual int64_t idle_for_ms(int64_t now_ms) const = 0;
  // Its closing answer (a refusal) is queued: it ends by itself soon.
  virtual bool closing() const = 0;
  // Ends the connection at once; its server hears the close as for any other.
  virtual void end_for_newcomer() = 0;

 protected:
  ~admitted_conn() = default;
};

// A connection idle for less than this is left alone: it has just been
// answered and its next request may be on its way.
constexpr int64_t idle_before_displaced_ms = 1000;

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
  // make room. Held weakly.
  void watch(const std::shared_ptr<admitted_conn>& conn);
  // The slot's place in the table, for decide_place: stays the same while
  // the slot is held, and names nothing once it is given back.
  uint64_t place() const { return serial_; }

 private:
  friend conn_slot admit_connection(const std::string& key, const connection_caps& caps, bool tls);
  uint64_t serial_ = 0;  // 0: not held
};

// The key a connection is counted under: the IPv4 address (also for an
// IPv4-mapped IPv6 peer, so both listener kinds count one client alike); for
// IPv6 the whole address of a link-local peer or of one on the box's own
// link (its /64 is that of the address it reached the box on, local), else
// the /64 the peer's address lies in, as "prefix::/64". local may be null.
std::string peer_key(const sockaddr_storage& peer, const sockaddr_storage* local);
// The same from the addresses' text forms (as a connection's chunks carry
// them); a peer text that is no address is its own key, and a local one
// that is none counts as unknown.
std::string peer_key(const std::string& peer_address, const std::string& local_address);
// Logs the refusals and ends counted since the last line of each kind once
// one is due, even if no other connection comes. Called every second by the
// supervision thread.
void report_held_admissions();
// A held slot among the unfinished heads for a connection counted under key,
// or an empty one when no place can be made (logged, at most once in 10 s).
// tls: the connection is over TLS: when those hold their cap (tls_total) a
// head over TLS is ended for it as above, and without a login it takes a
// place of their share (anonymous_tls). Uses the caps in force now
// (current_connection_caps) unless given.
conn_slot admit_connection(const std::string& key, bool tls = false);
conn_slot admit_connection(const std::string& key, const connection_caps& caps, bool tls = false);
// The first request head of the connection holding place is in: true when
// it keeps its place, false when it must be refused (it then stays among the
// unfinished heads until it closes). Later calls with login set mark a
// connection that proved the login since: it is never ended to make room.
// Uses the caps in force now unless given. Any thread.
bool decide_place(uint64_t place, bool login);
bool decide_place(uint64_t place, bool login, const connection_caps& caps);
// Connections holding a slot now: all of them, and those under one key.
int admitted_connections();
int admitted_connections(const std::string& key);
