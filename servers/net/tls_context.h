// The process-wide TLS server context of the HTTPS listeners.
#pragma once
#include <cstddef>
#include <string>

// The largest record a session sends. A session's write buffer is as large
// as its largest record, and a client that takes nothing keeps one whole
// record (and the plain text staged for it) in memory for as long as it
// stays connected: at 16 kB, the most TLS allows, each such client held
// some 11 kB more. Four kB records cost about half a percent more bytes on
// the wire.
constexpr size_t tls_record_limit = 4096;

struct ssl_ctx_st;
struct ssl_st;

// Builds the context from "/box/public.crt" and "/box/private.key" (PEM; the
// key may be protected by https_private_pass), replacing one that exists.
// 0 on success; -1 no context object, -2 certificate, -3 private key, -4 key
// and certificate do not match. On failure no context is left.
int init_tls_context();
// The same from two other PEM files (real paths), for a pair that is to
// replace the one in use: the context is replaced only when the pair loads,
// otherwise the one in use stays. Same result codes.
int try_tls_context(const std::string& cert_file, const std::string& key_file);
// 0 when a context was freed, 1 when there was none. Sessions made from it
// keep working (each holds its own reference).
int free_tls_context();
// The context, or null.
ssl_ctx_st* get_tls_context();
// A new server session from the context, or null when there is none or it
// could not be made. Safe against a concurrent free_tls_context.
ssl_st* new_tls_session();
