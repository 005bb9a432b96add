// Admission of accepted connections against the caps of conn_limits.h,
// counted over every service of the process.
//
// A connection is taken in at accept into the places for unfinished heads;
// when the table is full one of those of the address holding the most goes
// to make room: of those whose TLS handshake is not under way, the one
// silent longest (since its thread began to listen, or since its last
// bytes), then the oldest not listened to yet, then the oldest whose
// handshake is. So heads that never finish cannot outlast a real
// client, whose head comes at once, nor one whose handshake comes before
// its head, whatever addresses a flood of silent heads comes from; one that
// sent part of a first message and stopped ages like a silent one; what a
// head has shown only orders, and a newcomer always finds one to end.
// Connections over TLS have a cap and an anonymous share of their own,
// each kept the same way.
// Once its first request head is in, its session decides its place: a client
// that proves the login in that head takes any free place, including those
// kept for the login, or makes room by ending an anonymous connection; one
// that does not takes an anonymous place, or makes room by ending the oldest
// anonymous connection of the address holding the most when that holds at
// least two more than its own, or is refused. What the address's
// connections are doing only orders which one goes (one on its way out, then
// one serving nothing, then a viewer or session, then one the box works
// for), never whether one goes. What an address holds there is counted in
// its connections without a login alone: its logged-in ones count in their
// own places, and its unfinished heads in theirs. So once the table is full it is fair among
// addresses: one address holds everything only while nobody else comes.
// The logged-in connections of one address hold at most the anonymous share
// (connection_caps::logins_per_address), so the places kept for the login
// stay for other addresses' logins. A connection that proved the login is
// never ended to make room; no phase keeps an anonymous one its place.
#pragma once
#include "servers/net/conn_limits.h"
#include "servers/net/held_report.h"

#include <cstdint>
#include <memory>
#include <string>

struct sockaddr_storage;

// What a connection whose first request head is still due has shown, as
// its own thread has seen it.
struct head_progress {
  // Since when it has been silent (platform::monotonic_ms): since its
  // client's last bytes, or since its thread began to listen; 0 while its
  // thread has not yet (a thread slow to start is no client's silence).
  int64_t silent_since_ms = 0;
  bool handshake = false;  // its TLS hello was whole and answered: the handshake moves on
};

// What admission may learn of an admitted connection from any thread, and
// the way it ends one to make room.
class admitted_conn {
 public:
  // What it has shown before its first head is in. Reads only atomics.
  virtual head_progress progress() const = 0;
  // A request is in progress, as the connection's session tells it: the box
  // works on one, or holds one back for the other connections' turn. What
  // the client draws out (a head or body coming, requests pipelined behind
  // replies it is slow to read) and bytes held either way (what a viewer
  // sends behind its stream, media going out) make none. Of an address's
  // connections such a one goes last. Reads only atomics.
  virtual bool request_in_progress() const = 0;
  // Its closing answer (a refusal) is queued: it ends by itself soon, so
  // its place goes first.
  virtual bool closing() const = 0;
  // A reply goes on (a media viewer) or a session lives on it: of an
  // address's connections one that serves nothing goes before it.
  virtual bool serving() const { return false; }
  // Ends the connection at once; its server hears the close as for any other.
  virtual void end_for_newcomer() = 0;

 protected:
  ~admitted_conn() = default;
};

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
// one is due, even if no other connection comes (through
// report_held_summaries). Each line of the table tells what it holds: its
// connections without a login and logged in, with the addresses holding
// most of each, and its unfinished heads.
void report_held_admissions(held_lines which = held_lines::due);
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
