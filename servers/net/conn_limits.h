// Per-connection limits of the socket service: how much one connection may
// have queued and how long it may keep a thread without doing its part.
#pragma once
#include <cstdint>

// Media and stream data (anything a producer pushes) stops being queued while
// more than this many bytes wait on the connection.
constexpr int64_t media_pending_limit = 3145728;
// While more than this many bytes of replies wait, the connection reads no
// further request and its server takes up none of those already received.
constexpr int64_t reply_pending_limit = 3145728;

// A request head (and on a TLS port the handshake before it) must be complete
// this long after it began.
constexpr int request_head_timeout_ms = 15000;
// A connection with nothing due closes after this long without a byte in
// either direction.
constexpr int idle_timeout_ms = 60000;

struct connection_timeouts {
  int request_head_ms;
  int idle_ms;
};

// The time-outs in force: the constants above unless a test shortened them.
connection_timeouts current_connection_timeouts();
// Test seam: applies to every connection from its next wait on.
void set_connection_timeouts(connection_timeouts t);
