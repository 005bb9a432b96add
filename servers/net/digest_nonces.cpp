// Digest nonces: issue, origin and age, and the table of those used.
#include "servers/net/digest_nonces.h"

#include "core/text_util.h"
#include "platform/clock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// The key that signs nonces: random, made once per process.
const unsigned char* nonce_key() {
  static unsigned char key[32];
  static std::once_flag once;
  std::call_once(once, [] {
    if (RAND_bytes(key, sizeof key) != 1) {
      // Without a random key every nonce would be forgeable; fall back to the
      // time and address noise rather than a fixed key.
      int64_t t = platform::clock().realtime_us() ^ reinterpret_cast<intptr_t>(&key);
      std::memcpy(key, &t, sizeof t);
    }
  });
  return key;
}

std::string nonce_mac(std::string_view stamp_and_salt) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), nonce_key(), 32, reinterpret_cast<const unsigned char*>(stamp_and_salt.data()),
       stamp_and_salt.size(), mac, &mac_len);
  return lower_hex(mac, 16);
}

// The form of the box's nonces: 64 lower-case hex digits, the issue time and
// issue number (32) and their MAC (32).
bool has_nonce_form(std::string_view nonce) {
  return nonce.size() == 64 && nonce.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A nonce of this process: its MAC is right under this process's key.
bool nonce_is_ours(std::string_view nonce) {
  if (!has_nonce_form(nonce)) return false;
  std::string want = nonce_mac(nonce.substr(0, 32));
  return CRYPTO_memcmp(want.data(), nonce.data() + 32, 32) == 0;
}

// The issue time a nonce carries (its first 16 hex digits).
int64_t nonce_stamp(std::string_view nonce) {
  return int64_t(std::strtoull(std::string(nonce.substr(0, 16)).c_str(), nullptr, 16));
}

// The issue number a nonce carries (the next 16 hex digits).
uint64_t nonce_number(std::string_view nonce) {
  return std::strtoull(std::string(nonce.substr(16, 16)).c_str(), nullptr, 16);
}

// The nonces clients have used, shared by every server. A challenge adds
// nothing here: a nonce proves its origin and age itself, so one never
// answered needs no memory, and requests without a login, however many,
// never push out a nonce that a client is about to answer or has answered.
// Only a right response adds a nonce. The table is ordered by issue number
// and holds at most digest_nonce_table_size nonces: when it is full the
// earliest issued is forgotten, and from then on every nonce issued up to
// that one and not remembered is stale, so a forgotten nonce is never
// accepted again.
class nonce_table {
 public:
  nonce_use use(std::string_view nonce, uint32_t count, uint32_t connection, int64_t now) {
    std::lock_guard<std::mutex> hold(lock_);
    forget_expired(now);
    const uint64_t number = nonce_number(nonce);
    auto it = used_.find(number);
    if (it == used_.end()) {
      if (number <= forgotten_up_to_) return nonce_use::stale;
      if (used_.size() >= digest_nonce_table_size) {
        // The earliest issued goes: this one, when it is earlier still.
        if (number < used_.begin()->first) return nonce_use::stale;
        forget_front();
      }
      it = used_.emplace(number, use_of{nonce_stamp(nonce)}).first;
    }
    use_of& u = it->second;
    return count == 0 ? take_bare(u, connection) : take_count(u, count);
  }

 private:
  struct use_of {
    int64_t issued_ms;
    uint32_t highest = 0;  // the highest count taken (0: none)
    uint64_t taken = 0;    // bit i: count highest - i was taken
    bool bare_taken = false;
    uint32_t bare_connection = 0;  // where the answer without a count was first taken
  };
  static nonce_use take_count(use_of& u, uint32_t count) {
    static_assert(digest_count_window <= 64, "the window is one 64-bit word");
    if (count > u.highest) {
      uint32_t shift = count - u.highest;
      u.taken = shift >= 64 ? 0 : u.taken << shift;
      u.taken |= 1;
      u.highest = count;
      return nonce_use::accepted;
    }
    uint32_t below = u.highest - count;
    if (below >= digest_count_window) return nonce_use::stale;
    uint64_t bit = uint64_t(1) << below;
    if (u.taken & bit) return nonce_use::replayed;
    u.taken |= bit;
    return nonce_use::accepted;
  }
  static nonce_use take_bare(use_of& u, uint32_t connection) {
    if (!u.bare_taken) {
      u.bare_taken = true;
      u.bare_connection = connection;
      return nonce_use::accepted;
    }
    return connection != 0 && connection == u.bare_connection ? nonce_use::accepted : nonce_use::replayed;
  }
  void forget_front() {
    forgotten_up_to_ = std::max(forgotten_up_to_, used_.begin()->first);
    used_.erase(used_.begin());
  }
  // Nonces past their life: refused as stale before they get here.
  void forget_expired(int64_t now) {
    while (!used_.empty() && now - used_.begin()->second.issued_ms > digest_nonce_life_ms) forget_front();
  }

  std::mutex lock_;
  std::map<uint64_t, use_of> used_;  // by issue number
  uint64_t forgotten_up_to_ = 0;     // numbers start at 1
};

nonce_table& used_nonces() {
  static nonce_table* table = new nonce_table;  // the servers' threads use it until the process ends
  return *table;
}

}  // namespace

std::string digest_new_nonce() {
  // Numbered in the order of issue, whatever the clock does.
  static std::atomic<uint64_t> issued{0};
  char body[33];
  std::snprintf(body, sizeof body, "%016llx%016llx", static_cast<unsigned long long>(platform::monotonic_ms()),
                static_cast<unsigned long long>(++issued));
  return body + nonce_mac(body);
}

nonce_origin digest_nonce_origin(std::string_view nonce) {
  if (!has_nonce_form(nonce)) return nonce_origin::foreign;
  if (!nonce_is_ours(nonce)) return nonce_origin::stale;  // an earlier start's key made it
  int64_t issued = nonce_stamp(nonce);
  int64_t now = platform::monotonic_ms();
  return issued <= now && now - issued <= digest_nonce_life_ms ? nonce_origin::alive : nonce_origin::stale;
}

nonce_use use_digest_nonce(std::string_view nonce, uint32_t count, uint32_t connection) {
  return used_nonces().use(nonce, count, connection, platform::monotonic_ms());
}

bool parse_nonce_count(const std::string& text, uint32_t& count) {
  if (text.empty() || text.size() > 8) return false;
  if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  count = uint32_t(std::strtoul(text.c_str(), nullptr, 16));
  return count != 0;
}
