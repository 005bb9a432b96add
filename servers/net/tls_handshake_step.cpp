#include "servers/net/tls_handshake_step.h"

#include "platform/clock.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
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
  // Waits for a free step; with wanted, at most wait_ms and only while it
  // holds (held() says whether a step was had).
  explicit slot_hold(const std::atomic<bool>* wanted = nullptr, int64_t wait_ms = 0) {
    step_slots& s = slots();
    std::unique_lock<std::mutex> hold(s.lock);
    auto free = [&s] { return s.busy < concurrent_steps; };
    if (!wanted) {
      s.freed.wait(hold, free);
    } else {
      // The deadline is on the clock the connection's own deadlines are on.
      int64_t until = platform::monotonic_ms() + std::max<int64_t>(0, wait_ms);
      for (;;) {
        if (!wanted->load()) return;
        if (free()) break;
        int64_t left = until - platform::monotonic_ms();
        if (left <= 0) return;
        s.freed.wait_for(hold, std::chrono::milliseconds(left));
      }
    }
    ++s.busy;
    held_ = true;
  }
  ~slot_hold() {
    if (!held_) return;
    step_slots& s = slots();
    {
      std::lock_guard<std::mutex> hold(s.lock);
      --s.busy;
    }
    s.freed.notify_all();
  }
  bool held() const { return held_; }
  slot_hold(const slot_hold&) = delete;
  slot_hold& operator=(const slot_hold&) = delete;

 private:
  bool held_ = false;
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

tls_step_result run_step(ssl_st* ssl) {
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

}  // namespace

tls_step_result tls_accept_step(ssl_st* ssl) {
  slot_hold slot;
  return run_step(ssl);
}

tls_step_result tls_accept_step(ssl_st* ssl, int64_t wait_ms, const std::atomic<bool>& wanted) {
  slot_hold slot(&wanted, wait_ms);
  if (!slot.held()) {
    tls_step_result r;
    r.waited_out = true;
    return r;
  }
  return run_step(ssl);
}

void wake_tls_step_waiters() {
  step_slots& s = slots();
  { std::lock_guard<std::mutex> hold(s.lock); }
  s.freed.notify_all();
}
