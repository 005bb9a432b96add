// TLS server context on OpenSSL.
#include "servers/net/tls_context.h"

#include "core/config/config.h"
#include "core/log.h"
#include "platform/paths.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex ctx_mutex;
SSL_CTX* ctx_handle = nullptr;

// Publishes ctx (null after a failure) in place of the stored context.
void replace_context(SSL_CTX* ctx) {
  std::lock_guard<std::mutex> lock(ctx_mutex);
  if (ctx_handle) SSL_CTX_free(ctx_handle);
  ctx_handle = ctx;
}

}  // namespace

namespace {

// A complete context from the two PEM files (real paths), or null with the
// failure code in code.
SSL_CTX* build_context(const std::string& cert, const std::string& key, int& code) {
  SSL_load_error_strings();
  SSL_library_init();

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    ERR_print_errors_fp(stderr);
    code = -1;
    return nullptr;
  }

  // OpenSSL's default pass-phrase callback takes the user data as the pass
  // phrase. It is never null here: a null value would make OpenSSL prompt on
  // the terminal. The copy lives until the key has been read.
  std::string pass;
  {
    config_lock lock(config_mutex());
    pass = box_cfg().https_private_pass;
  }
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &pass[0]);

  if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) <= 0) {
    ERR_print_errors_fp(stderr);
    SSL_CTX_free(ctx);
    code = -2;
    return nullptr;
  }
  int key_ok = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  pass.assign(pass.size(), '\0');
  if (key_ok <= 0) {
    // OpenSSL 3 already compares the key with the certificate while loading it.
    unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      log_error("Private key does not match the certificate public key");
      SSL_CTX_free(ctx);
      code = -4;
      return nullptr;
    }
    ERR_print_errors_fp(stderr);
    SSL_CTX_free(ctx);
    code = -3;
    return nullptr;
  }
  if (!SSL_CTX_check_private_key(ctx)) {
    ERR_clear_error();
    log_error("Private key does not match the certificate public key");
    SSL_CTX_free(ctx);
    code = -4;
    return nullptr;
  }
  if (SSL_CTX_set_cipher_list(ctx, "HIGH:!aNULL:!MD5:!RC4:!3DES:!DES:!IDEA") <= 0) ERR_print_errors_fp(stderr);
  SSL_CTX_set_timeout(ctx, 5);
  // A session's read and write buffers (some 34 kB) are freed whenever they
  // are empty, not kept for the connection's life: an idle or stalled
  // connection holds only what it has in flight.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_max_send_fragment(ctx, long(tls_record_limit));
  code = 0;
  return ctx;
}

}  // namespace

int init_tls_context() {
  int code = 0;
  SSL_CTX* ctx = build_context(platform::box_path("/box/public.crt"), platform::box_path("/box/private.key"), code);
  // Published only once complete: sessions never see a half-built context.
  replace_context(ctx);
  return code;
}

int try_tls_context(const std::string& cert_file, const std::string& key_file) {
  int code = 0;
  SSL_CTX* ctx = build_context(cert_file, key_file, code);
  if (ctx) replace_context(ctx);
  return code;
}

int free_tls_context() {
  std::lock_guard<std::mutex> lock(ctx_mutex);
  if (!ctx_handle) return 1;
  SSL_CTX_free(ctx_handle);
  ctx_handle = nullptr;
  return 0;
}

ssl_ctx_st* get_tls_context() {
  std::lock_guard<std::mutex> lock(ctx_mutex);
  return ctx_handle;
}

ssl_st* new_tls_session() {
  std::lock_guard<std::mutex> lock(ctx_mutex);
  if (!ctx_handle) return nullptr;
  return SSL_new(ctx_handle);
}
