// TLS peers for the tests.
#include "tests/net/tls_test_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives the TLS tests their far ends: a certificate pair on disk, an OpenSSL client on loopback
// and a child process on pipes. Client and child own their descriptors and release them in their
// destructors, also after a failed connect or spawn. Their reads stop at a time limit, end of
// stream or error and return whatever arrived, so callers must check the text itself.
extern char** environ;

bool write_self_signed(const std::string& cert_path, const std::string& key_path, const std::string& pass) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) return false;
  // Versions count from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago, to allow for small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("encoderd"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed. Signing comes last because it covers all the fields set above.
  X509_set_issuer_name(x, name);
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  ok = ok && c && k && PEM_write_X509(c, x) == 1;
  if (ok) {
    // Without a cipher the key is written in the clear; otherwise it is encrypted under the pass
    // phrase.
    if (pass.empty())
      ok = PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    else
      ok = PEM_write_PrivateKey(k, key, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(pass.data()),
                                int(pass.size()), nullptr, nullptr) == 1;
  }
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

tls_client::~tls_client() {
  if (ssl) {
    // SSL_new took its own reference to the context, and connect left the first one unreleased.
    // The pointer must be fetched before SSL_free, which may destroy the session.
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  if (fd != -1) ::close(fd);
  // OpenSSL's error queue is per thread; leftovers could mislead SSL_get_error in a later call on
  // this thread.
  ERR_clear_error();
}

bool tls_client::connect(int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Bounds each blocking receive to 10 seconds, in the handshake as well as in later reads.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The default client context does not verify the peer, so a self-signed certificate passes. On
  // failure fd and ssl stay set for the destructor.
  if (SSL_connect(ssl) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool tls_client::write(const std::string& bytes) {
  return SSL_write(ssl, bytes.data(), int(bytes.size())) == int(bytes.size());
}

std::string tls_client::read(size_t n, int limit_ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[16384];
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    // Asks only for what is still missing, so the result never exceeds n bytes; the rest waits for
    // the next call.
    int r = SSL_read(ssl, buf, int(std::min(sizeof buf, n - out.size())));
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  ERR_clear_error();
  return out;
}

peer_process::~peer_process() {
  close_input();
  if (out != -1) ::close(out);
  // wait_exit sets pid to -1 once the child is reaped, so a reused process id is not signalled
  // here.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

bool peer_process::spawn(const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
  // by dup2. Holding the write end of its own stdin, it would never see end of input.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The child's ends are closed next: while the parent held from_child[1], reads on out could not
  // reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in = to_child[1];
  out = from_child[0];
  // A failed spawn leaves pid unspecified; -1 keeps the destructor and wait_exit from using it.
  if (rc != 0) pid = -1;
  return rc == 0;
}

std::string peer_process::read_until(const std::string& needle, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[4096];
  // The text read by earlier calls is searched too, so a needle split over two reads, or already
  // received, is found.
  while (seen.find(needle) == std::string::npos) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    ssize_t r = ::read(out, buf, sizeof buf);
    if (r <= 0) break;
    seen.append(buf, size_t(r));
  }
  return seen;
}

void peer_process::close_input() {
  if (in != -1) ::close(in);
  in = -1;
}

// Blocks until the child exits and returns the raw wait status, not the exit code; 0 also when
// there is no child.
int peer_process::wait_exit() {
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) pid = -1;
  return status;
}
