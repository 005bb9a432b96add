// Waiting for one of the few TLS handshake steps: no longer than the
// connection's time, and not once the connection has ended.
#include "servers/net/tls_handshake_step.h"

#include "core/net/simple_tcp.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A server session on one end of a socket pair whose other end never speaks.
struct silent_client {
  int fds[2] = {-1, -1};
  SSL* ssl = nullptr;
  silent_client(SSL_CTX* ctx, bool blocking) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (!blocking) ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL, 0) | O_NONBLOCK);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[0]);
    SSL_set_accept_state(ssl);
  }
  // The client goes: a step waiting for its bytes ends.
  void hang_up() {
    if (fds[1] != -1) ::close(fds[1]);
    fds[1] = -1;
  }
  ~silent_client() {
    hang_up();
    SSL_free(ssl);
    ::close(fds[0]);
  }
};

}  // namespace

TEST(tls_handshake_step, a_wait_for_a_step_ends_with_its_time_or_its_connection) {
  ignore_sigpipe_once();  // as the box does: a step may answer a client that has gone
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  {
    // Every step is taken by a handshake that waits for its client (a
    // blocking socket keeps it there).
    std::vector<std::unique_ptr<silent_client>> holders;
    std::vector<std::thread> steps;
    for (int i = 0; i < 4; ++i) {
      holders.push_back(std::make_unique<silent_client>(ctx, true));
      SSL* ssl = holders.back()->ssl;
      steps.emplace_back([ssl] { tls_accept_step(ssl); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // A newcomer whose time runs out meanwhile gives up its turn.
    silent_client late(ctx, false);
    std::atomic<bool> wanted{true};
    tls_step_result r = tls_accept_step(late.ssl, 200, wanted);
    EXPECT_TRUE(r.waited_out);

    // So does one whose connection ends while it waits.
    silent_client ended(ctx, false);
    std::atomic<bool> still_wanted{true};
    std::atomic<bool> returned{false};
    tls_step_result gone;
    std::thread waiter([&] {
      gone = tls_accept_step(ended.ssl, 600000, still_wanted);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    still_wanted = false;
    wake_tls_step_waiters();
    waiter.join();
    EXPECT_TRUE(gone.waited_out);

    // The clients go: the steps are free again, and a wait gets one.
    for (auto& h : holders) h->hang_up();
    for (auto& t : steps) t.join();
    silent_client next(ctx, false);
    tls_step_result ran = tls_accept_step(next.ssl, 10000, wanted);
    EXPECT_FALSE(ran.waited_out);
    EXPECT_EQ(ran.error, SSL_ERROR_WANT_READ);
  }
  SSL_CTX_free(ctx);
}
