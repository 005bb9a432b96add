// Why connections end: which limit ended which kind of client, counted and
// logged at most once in 10 s, so a crowd ended at once is one line, not a
// line each, and none goes unexplained.
#pragma once
#include "servers/net/held_report.h"
#include "servers/net/tcp_service.h"

enum class conn_limit {
  request_deadline,  // a head or body not complete in time
  idle,              // no byte either way for the idle limit
  write_stall,       // the client took none of what waits for it
  tls_handshake,     // no TLS handshake within the request deadline
};

// Counts one connection ended by limit while in phase; logs the counts
// since the last line when one is due, else holds them. Any thread.
void report_connection_end(conn_limit limit, conn_phase phase);
// Logs the counts held since the last line once one is due, even if no other
// connection ends: a crowd ended at once is told in full (through
// report_held_summaries).
void report_held_connection_ends(held_lines which = held_lines::due);
