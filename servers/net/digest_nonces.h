// The Digest nonces of every server of the box (web and RTSP): issued with
// a MAC and their issue time, so their origin and age are known without any
// memory, and one table of those used, so a login proof is good once.
//
// A nonce carries its issue time and number and a MAC under a random key of
// the process, so a nonce this process did not issue, or one past its life,
// is known at once. The table remembers only the nonces clients have used
// with a right answer. RFC 7616 lets a client share a nonce among its
// connections, raising the count as it builds each request, so counts can
// arrive out of order: each nonce keeps the highest count taken and which of
// the counts just below it were taken, and a count not taken before is good
// within that window, on any connection. A count seen before is a replay. An
// answer without a count (RFC 2069 form) cannot be told from its replay, so
// it is good only on the connection that first brought one for its nonce.
// The table is bounded; a nonce past its life, or one that a full table has
// had to forget, is stale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How long a Digest nonce is accepted after it was issued.
constexpr int64_t digest_nonce_life_ms = 300 * 1000;
// How many used nonces are remembered; the earliest issued is forgotten
// first. Challenges take no room in it.
constexpr size_t digest_nonce_table_size = 1024;
// How many counts below the highest one taken for a nonce may still come:
// a count further below is stale (its client gets a new nonce).
constexpr uint32_t digest_count_window = 64;

// A new nonce (hex text).
std::string digest_new_nonce();
// What a nonce a client sends back is: one this process issued and still
// takes; one of the box's form that is past its life or was made under an
// earlier start's key, which is never taken, but a right answer for it earns
// a new challenge marked stale (the client knows the password, only the nonce
// is old: a browser retries without asking its user again); or no nonce of
// the box's at all.
enum class nonce_origin { alive, stale, foreign };
nonce_origin digest_nonce_origin(std::string_view nonce);

enum class nonce_use {
  accepted,
  replayed,  // a count taken before, or an answer without a count on another connection
  stale,     // forgotten by a full table, or a count below the window
};
// Records a right answer for an alive nonce of this process (call it for
// nothing else). count: its nonce count, 0 for an answer without one.
// connection: the connection it came on (0: none known, which never counts
// as the same connection). Each request's answer is recorded once: the same
// count again is a replay, on any connection.
nonce_use use_digest_nonce(std::string_view nonce, uint32_t count, uint32_t connection);
// The nonce count of a Digest answer: one to eight hexadecimal digits, not
// zero; false for anything else.
bool parse_nonce_count(const std::string& text, uint32_t& count);
