// The TLS server context and TLS listeners: certificates, handshakes with real
// clients, silent clients, and closing during TLS reads and writes.
#include "core/config/config.h"
#include "platform/paths.h"
#include "servers/net/accept_service.h"
#include "servers/net/tls_context.h"
#include "tests/net/net_test_util.h"
#include "tests/net/tls_test_util.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the TLS server context and a TCP service with a TLS port against real clients on loopback.
// Tests that need TLS write the certificate and key files named in SetUp before they start the
// service, since nothing else here loads them for it. The service reports to a recording handler,
// and the tests wait on its events ('a' accept, 'd' data, 'c' close) instead of sleeping. TearDown
// drops the process-wide context and resets the pass phrase and listen address for the next test.
class tls : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    set_listen_address("127.0.0.1");
    ::mkdir(real("/box").c_str(), 0755);
    cert_ = real("/box/public.crt");
    key_ = real("/box/private.key");
  }
  void TearDown() override {
    free_tls_context();
    // Held until the function returns, so the base TearDown also runs under this lock.
    config_lock lock(config_mutex());
    box_cfg().https_private_pass.clear();
    set_listen_address("");
    host_fixture::TearDown();
  }

  // A service with an echo handler on one plain and one TLS port.
  bool start_echo(int tls_port) {
    service_ = create_tcp_service();
    tcp_service* s = service_.get();
    // Each data event is answered with two pieces, the prefix and the received bytes, so "hi"
    // comes back as the 7 bytes "echo:hi".
    handler_.hook = [s](const recorded_event& e) {
      if (e.kind == 'd') s->send_pieces(e.id, "echo:", 5, e.bytes.data(), e.bytes.size());
    };
    service_->set_handle(&handler_);
    plain_port_ = free_port();
    return service_->start(plain_port_, 0, tls_port, 0);
  }

  std::string cert_, key_;
  // Declared before service_, so it is destroyed after it: the service holds a pointer to this
  // handler.
  recording_handler handler_;
  std::unique_ptr<tcp_service> service_;
  int plain_port_ = 0;
};

}  // namespace

TEST_F(tls, context_results_for_certificate_and_key_files) {
  const std::string other_cert = real("/other.crt"), other_key = real("/other.key");
  ASSERT_TRUE(write_self_signed(other_cert, other_key));
  struct row {
    const char* name;
    const char* key_pass;     // pass phrase the key is written with
    const char* config_pass;  // https_private_pass
    bool cert_present;
    bool foreign_key;
    // Expected from init_tls_context: 0 loaded, -2 no certificate, -3 key not decrypted, -4 key
    // and certificate do not match.
    int result;
  };
  const row rows[] = {
      {"plain key", "", "", true, false, 0},
      {"encrypted key with its pass phrase", "s3cret", "s3cret", true, false, 0},
      {"encrypted key, empty pass phrase", "s3cret", "", true, false, -3},
      {"encrypted key, wrong pass phrase", "s3cret", "guess", true, false, -3},
      {"certificate missing", "", "", false, false, -2},
      {"key of another certificate", "", "", true, true, -4},
  };
  for (const auto& r : rows) {
    // A fresh pair for each row, so a file deleted or replaced by one row does not carry over to
    // the next.
    ASSERT_TRUE(write_self_signed(cert_, key_, r.key_pass)) << r.name;
    if (!r.cert_present) ::unlink(cert_.c_str());
    // The other key is itself a valid, unencrypted PEM file, so only the mismatch with the
    // certificate can make this row fail.
    if (r.foreign_key) {
      std::string bytes;
      FILE* f = std::fopen(other_key.c_str(), "r");
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
      f = std::fopen(key_.c_str(), "w");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    {
      config_lock lock(config_mutex());
      box_cfg().https_private_pass = r.config_pass;
    }
    EXPECT_EQ(init_tls_context(), r.result) << r.name;
    // A failed init must leave no context, even right after a row that loaded one.
    EXPECT_EQ(get_tls_context() != nullptr, r.result == 0) << r.name;
  }
  EXPECT_EQ(free_tls_context(), 1);  // the last row left none
  ASSERT_TRUE(write_self_signed(cert_, key_));
  ASSERT_EQ(init_tls_context(), 0);
  // 0 means a context was freed, 1 that there was none to free.
  EXPECT_EQ(free_tls_context(), 0);
  EXPECT_EQ(free_tls_context(), 1);
}

TEST_F(tls, without_a_context_the_tls_port_stays_closed) {
  int tls_port = free_port();
  // No certificate was written here, yet start succeeds because the plain port opens.
  ASSERT_TRUE(start_echo(tls_port));  // the plain port still serves
  EXPECT_EQ(connect_client(tls_port), -1);
  int c = connect_client(plain_port_);
  EXPECT_GE(c, 0);
  ::close(c);

  auto tls_only = create_tcp_service();
  tls_only->set_handle(&handler_);
  // With port 0 for plain TCP, the TLS port is the only one asked for, so start has nothing to
  // serve and fails.
  EXPECT_FALSE(tls_only->start(0, 0, free_port(), 0));
}

TEST_F(tls, openssl_s_client_completes_tls_1_2_and_1_3_handshakes) {
  ASSERT_TRUE(write_self_signed(cert_, key_));
  int tls_port = free_port();
  ASSERT_TRUE(start_echo(tls_port));
  struct row {
    const char* option;
    const char* protocol;
  };
  for (const row& r : {row{"-tls1_2", "TLSv1.2"}, row{"-tls1_3", "TLSv1.3"}}) {
    peer_process peer;
    // The option pins a single protocol version. The version line that -brief prints and the
    // echoed text both end up in the one output pipe.
    ASSERT_TRUE(peer.spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tls_port),
                            r.option, "-brief", "-no_ign_eof"}));
    ASSERT_EQ(::write(peer.in, "ping\n", 5), 5);
    std::string out = peer.read_until("echo:ping");
    EXPECT_NE(out.find(std::string("Protocol version: ") + r.protocol), std::string::npos) << out;
    EXPECT_NE(out.find("echo:ping"), std::string::npos) << out;
    // End of input makes s_client quit; wait_exit has no time limit, so this must come first.
    peer.close_input();
    peer.wait_exit();
  }
}

TEST_F(tls, a_client_that_never_sends_a_client_hello_delays_nobody) {
  ASSERT_TRUE(write_self_signed(cert_, key_));
  int tls_port = free_port();
  ASSERT_TRUE(start_echo(tls_port));
  int silent = connect_client(tls_port);
  ASSERT_GE(silent, 0);
  // Waiting here makes the silent client the first accepted, which is why ids('a')[0] below is its
  // id.
  ASSERT_TRUE(handler_.wait_count('a', 1));

  // Several full handshakes and exchanges while the silent one still waits.
  for (int i = 0; i < 3; ++i) {
    tls_client client;
    ASSERT_TRUE(client.connect(tls_port)) << i;
    ASSERT_TRUE(client.write("hi"));
    EXPECT_EQ(client.read(7), "echo:hi");
  }
  // Each loop pass destroys its client, so three close events are due, none of them for the silent
  // connection.
  ASSERT_TRUE(handler_.wait_count('c', 3));
  conn_id silent_id = handler_.ids('a')[0];
  for (conn_id id : handler_.ids('c')) EXPECT_NE(id, silent_id);
  // A poll result of 0 rules out a hang-up as well as data, since POLLHUP is reported without
  // being asked for.
  pollfd p{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // the silent client is still waiting, not dropped
  ::close(silent);
  EXPECT_TRUE(handler_.wait_count('c', 4));
}

TEST_F(tls, a_message_queued_on_accept_is_written_once_the_handshake_is_done) {
  ASSERT_TRUE(write_self_signed(cert_, key_));
  int tls_port = free_port();
  service_ = create_tcp_service();
  tcp_service* s = service_.get();
  handler_.hook = [s](const recorded_event& e) {
    // The accept event comes before the handshake, so these bytes have to be held until there is a
    // session to encrypt them.
    if (e.kind == 'a') s->send_pieces(e.id, "welcome", 7);
  };
  service_->set_handle(&handler_);
  ASSERT_TRUE(service_->start(0, 0, tls_port, 0));
  {
    tls_client client;
    ASSERT_TRUE(client.connect(tls_port));
    EXPECT_EQ(client.read(7), "welcome");
  }
  // The connection has let go of its TLS session before the test ends.
  EXPECT_TRUE(handler_.wait_count('c', 1));
}

TEST_F(tls, plain_text_on_the_tls_port_is_not_served) {
  ASSERT_TRUE(write_self_signed(cert_, key_));
  int tls_port = free_port();
  ASSERT_TRUE(start_echo(tls_port));
  int c = connect_client(tls_port);
  write_all(c, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The request is not a ClientHello, so the handshake fails and the server hangs up.
  EXPECT_TRUE(wait_peer_closed(c));
  ASSERT_TRUE(handler_.wait_count('c', 1));
  // Checked after the close event, when no more data can be reported for this connection.
  for (auto& e : handler_.events()) EXPECT_NE(e.kind, 'd');
  ::close(c);
}

TEST_F(tls, close_during_tls_reads_and_writes_ends_the_connections_cleanly) {
  ASSERT_TRUE(write_self_signed(cert_, key_));
  int tls_port = free_port();
  service_ = create_tcp_service();
  service_->set_handle(&handler_);
  ASSERT_TRUE(service_->start(0, 0, tls_port, 0));

  // One client is flooded and reads nothing (its connection sits in a TLS
  // write), the other keeps sending (its connection keeps reading).
  tls_client flooded, talker;
  ASSERT_TRUE(flooded.connect(tls_port));
  ASSERT_TRUE(talker.connect(tls_port));
  ASSERT_TRUE(handler_.wait_count('a', 2));
  // The first connect returns only after its handshake, so the flooded client was accepted first
  // and is ids[0]; the talker is ids[1].
  auto ids = handler_.ids('a');
  std::string block(64 * 1024, 'z');
  // 64 blocks of 64 KiB queue 4 MiB for a client that never reads.
  for (int i = 0; i < 64; ++i) service_->send_pieces(ids[0], block.data(), block.size());
  std::atomic<bool> talking{true};
  std::thread sender([&] {
    // Ends when the flag drops or when a write fails because the server has closed the connection.
    while (talking && talker.write(std::string(2000, 't'))) {
    }
  });
  // A data event can only come from the talker, so the closes below hit a connection that has
  // really been read from.
  ASSERT_TRUE(handler_.wait([&](auto& ev) {
    for (auto& e : ev)
      if (e.kind == 'd') return true;
    return false;
  }));
  service_->close(ids[0]);
  service_->close(ids[1]);
  ASSERT_TRUE(handler_.wait_count('c', 2));
  talking = false;
  sender.join();
  EXPECT_TRUE(wait_peer_closed(flooded.fd));
}
