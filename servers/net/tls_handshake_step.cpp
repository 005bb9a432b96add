#include "servers/net/tls_handshake_step.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Steps at once: each is a burst of work on the processor (a key exchange
// and a signature, about a millisecond), so a few keep up with a crowd of
// newcomers while what their peaks take stays small.
constexpr int concurrent_steps = 4;

struct step_slots {
  std::mutex lock;
  std::condition_variable freed;
  int busy = 0;
};

step_slots& slots() {
  static step_slots* s = new step_slots;  // outlives every connection thread
  return *s;
}

class slot_hold {
 public:
  slot_hold() {
    step_slots& s = slots();
    std::unique_lock<std::mutex> hold(s.lock);
    s.freed.wait(hold, [&s] { return s.busy < concurrent_steps; });
    ++s.busy;
  }
  ~slot_hold() {
    step_slots& s = slots();
    {
      std::lock_guard<std::mutex> hold(s.lock);
      --s.busy;
    }
    s.freed.notify_one();
  }
  slot_hold(const slot_hold&) = delete;
  slot_hold& operator=(const slot_hold&) = delete;
};

tls_step_result accept_once(SSL* ssl) {
  tls_step_result r;
  ERR_clear_error();
  r.rc = SSL_accept(ssl);
  // The error queue belongs to the thread: read it here, and leave it empty.
  if (r.rc != 1) r.error = SSL_get_error(ssl, r.rc);
  ERR_clear_error();
  return r;
}

}  // namespace

tls_step_result tls_accept_step(ssl_st* ssl) {
  slot_hold slot;
  tls_step_result r;
  try {
    std::thread step([&r, ssl] { r = accept_once(ssl); });
    step.join();
  } catch (const std::system_error&) {
    // No thread to be had: the step runs here rather than fail the client.
    r = accept_once(ssl);
  }
  return r;
}
