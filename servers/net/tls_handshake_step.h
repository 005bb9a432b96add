// One step of a server-side TLS handshake, run where its memory does not
// stay with the connection.
#pragma once
#include <atomic>
#include <cstdint>

struct ssl_st;

struct tls_step_result {
  int rc = -1;     // what SSL_accept returned
  int error = 0;   // SSL_get_error's answer when rc != 1
  bool waited_out = false;  // no step ran: no step was free in time, or the connection ended meanwhile
};

// Runs SSL_accept on ssl (a session on a non-blocking socket) once and
// returns what it said. The step runs on a short-lived thread of its own,
// joined before this returns, and no more than a few steps run at once:
// a handshake's key exchange runs deep into a stack, frees many small
// blocks that a thread's allocator cache would keep, and leaves the
// library's random generators and error queue with the thread. Run on the
// connection's own thread, all of that would stay with every held
// connection for its life (some 25 kB each); on the step's thread it goes
// back when the step is over, and the few at once bound what a burst of
// handshakes takes at its peak.
tls_step_result tls_accept_step(ssl_st* ssl);

// As above, waiting for a free step at most wait_ms and only while wanted
// holds: a connection past its deadline, or ended meanwhile, gives up its
// turn (waited_out). The waits look at wanted again when
// wake_tls_step_waiters is called.
tls_step_result tls_accept_step(ssl_st* ssl, int64_t wait_ms, const std::atomic<bool>& wanted);
// A connection that may wait for a step has ended: every wait looks again.
void wake_tls_step_waiters();
