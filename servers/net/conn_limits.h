// Per-connection limits of the socket service: how much one connection may
// have queued, how long it may keep a thread without doing its part, and how
// many connections the process takes in.
#pragma once
#include <algorithm>
#include <cstdint>

// Media and stream data (anything a producer pushes) stops being queued while
// more than this many bytes wait on the connection.
constexpr int64_t media_pending_limit = 3145728;
// While more than this many bytes of replies wait, the connection reads no
// further request and its server takes up none of those already received. A
// reply larger than this is still queued whole: only the next request waits.
constexpr int64_t reply_pending_limit = 8192;
// While this many bytes the connection has read wait for its server to take
// them up, it reads no more: a client cannot queue requests ahead of the
// server's one dispatcher, whatever it pipelines.
constexpr int64_t input_pending_limit = 8192;
// What each queued record (a reply, a received chunk) costs besides its
// bytes; counted with them against the two limits above, so a flood of tiny
// messages is bounded by what it really holds.
constexpr int64_t record_overhead = 256;

// A request (its head and body, an RTSP message, an interleaved frame; on a
// TLS port the handshake before the first one) must be complete this long
// after it began, however its bytes trickle in.
constexpr int request_timeout_ms = 15000;
// A connection with nothing due closes after this long without a byte in
// either direction.
constexpr int idle_timeout_ms = 60000;

struct connection_timeouts {
  int request_ms;
  int idle_ms;
};

// The time-outs in force: the constants above unless a test shortened them.
connection_timeouts current_connection_timeouts();
// Test seam: applies to every connection from its next wait on.
void set_connection_timeouts(connection_timeouts t);

// Descriptors an open connection holds: its socket and its wake-up event.
constexpr int descriptors_per_connection = 2;
// Descriptors left for everything else the process opens (files, recordings,
// outputs, UDP sockets, pipes of external commands) when the connections are
// counted against the descriptor limit.
constexpr int reserved_descriptors = 256;
// Open connections of all servers together never exceed this (each holds a
// thread), nor what the descriptor limit leaves after the reserve.
constexpr int max_connections = 1024;
// Once the anonymous places are taken, a newcomer without a login from an
// address whose connections without one hold this share (1/n) of the table
// is refused; below that any address gets in.
constexpr int address_share = 4;
// Of the table, one place in this many is kept for clients that prove the
// login in their request head, and as many again for connections whose
// first request head has not come whole yet.
constexpr int kept_share = 8;

// Connections over TLS hold at most one in this many of the places, and
// those without a login one in this many of the anonymous ones: each keeps
// the library's session and a record's worth of buffers on both sides
// besides what a plain one holds, about twice its memory, so a table of
// them would reach past the bound a table of plain ones keeps.
constexpr int tls_share = 2;

struct connection_caps {
  int total;           // connections of every kind together
  int per_address;     // see address_share
  int kept_for_login;  // places only a client proving the login may take
  int heads;           // places for connections whose first head is still due
  // What clients without a login may hold together.
  int anonymous() const { return total - kept_for_login - heads; }
  // What of that clients without a login may hold over TLS.
  int anonymous_tls() const { return std::max(anonymous() / tls_share, 1); }
  // What the logged-in connections of one address may hold: as much as
  // clients without a login together, never the kept places as well, so
  // another address's login finds room (by ending anonymous connections if
  // it must) whatever one address's logins hold.
  int logins_per_address() const { return std::max(anonymous(), 1); }
  // What connections over TLS may hold together, heads and logins included.
  int tls_total() const { return std::max(total / tls_share, 1); }
};

// The caps in force for a descriptor limit of nofile.
connection_caps connection_caps_for(uint64_t nofile);
// The caps in force now, from the process's soft RLIMIT_NOFILE.
connection_caps current_connection_caps();
