// The table of admitted connections: counts in total, per kind of place and
// per key, and the choice of the connection that makes room for a newcomer.
#include "servers/net/conn_admission.h"

#include "core/log.h"
#include "platform/clock.h"
#include "servers/net/held_report.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

namespace {

enum class place_kind { head, anonymous, login };

struct admitted_entry {
  std::string key;
  std::weak_ptr<admitted_conn> conn;
  place_kind kind = place_kind::head;
  bool logged_in = false;
  bool tls = false;
  int64_t since_ms = 0;  // admitted then
};

// One kind of refusal or end, told at most once in 10 s: the first line at
// once with its details, those that follow counted into the next.
struct rate_limited_report {
  explicit rate_limited_report(const char* what_text) : what(what_text) {}
  const char* what;  // of the held count's own line: "<n> <what> since the last report"
  held_report report;
  // Counts one from key; true when a line is due now (the count is then the
  // caller's to print with since() and starts again).
  bool count(int64_t now, const std::string& key) { return report.count(now, key); }
  // "<n> <done> since the last report, from A (n), ...".
  std::string since(const char* done) {
    long long n = report.take();
    return std::to_string(n) + " " + done + " since the last report" + report.take_addresses();
  }
};

struct admission_table {
  std::mutex mutex;
  std::unordered_map<uint64_t, admitted_entry> entries;  // by slot serial
  std::unordered_map<std::string, int> by_key;
  std::set<uint64_t> heads;  // serials of the undecided, oldest first
  std::unordered_map<std::string, int> heads_by_key;
  std::unordered_map<std::string, int> logins_by_key;  // connections that proved the login
  // Connections in anonymous places that never proved the login: what an
  // address holds of the places shared out among clients without one.
  std::unordered_map<std::string, int> anonymous_by_key;
  int anonymous = 0;
  int anonymous_tls = 0;  // of anonymous
  int tls = 0;            // of every kind
  int logins = 0;
  uint64_t next_serial = 1;
  rate_limited_report heads_ended{"unfinished request heads ended to make room"};
  rate_limited_report refused_at_accept{"connections refused at accept: no unfinished head to end"};
  rate_limited_report refused_anonymous{"connections without a login refused: their places are taken"};
  rate_limited_report refused_tls{"connections over TLS without a login refused: their share is taken"};
  rate_limited_report refused_login{"logged-in connections refused: every place is taken"};
  rate_limited_report refused_login_share{
      "logged-in connections refused: their address holds its share of logged-in places"};
  rate_limited_report displacements{"connections without a login ended to make room"};
};

// Under the table's lock: what the table holds, told with each refusal and
// end so that a line says whom the places went to: "; the table holds 48
// without a login, from A (8), ...; 8 logged in, from B (8); 8 unfinished
// heads" (the addresses that hold most of each).
std::string table_text(const admission_table& t) {
  auto counted = [](const std::unordered_map<std::string, int>& by_key, const char* what) {
    long long total = 0;
    std::vector<std::pair<std::string, long long>> counts;
    counts.reserve(by_key.size());
    for (const auto& [key, n] : by_key) {
      counts.emplace_back(key, n);
      total += n;
    }
    return std::to_string(total) + what + most_first(std::move(counts), 3);
  };
  return "; the table holds " + counted(t.anonymous_by_key, " without a login") + "; " +
         counted(t.logins_by_key, " logged in") + "; " + std::to_string(t.heads.size()) +
         (t.heads.size() == 1 ? " unfinished head" : " unfinished heads");
}

// Kept for the life of the process: a connection thread that ends while the
// process exits still gives its slot back here.
admission_table& table() {
  static admission_table* t = new admission_table;
  return *t;
}

int64_t now_ms() { return platform::monotonic_ms(); }

using entry_iterator = std::unordered_map<uint64_t, admitted_entry>::iterator;

int count_of(const std::unordered_map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void count_down(std::unordered_map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

int logins_of(const admission_table& t, const std::string& key) { return count_of(t.logins_by_key, key); }

// What the address holds of the places shared out among clients without a
// login: its logged-in connections count in their own places, not here.
int anonymous_of(const admission_table& t, const std::string& key) { return count_of(t.anonymous_by_key, key); }

bool counts_anonymous(const admitted_entry& e) { return e.kind == place_kind::anonymous && !e.logged_in; }

// Under the table's lock: the entry leaves the count of its kind.
void leave_kind(admission_table& t, entry_iterator it) {
  switch (it->second.kind) {
    case place_kind::head:
      t.heads.erase(it->first);
      count_down(t.heads_by_key, it->second.key);
      break;
    case place_kind::anonymous:
      if (counts_anonymous(it->second)) count_down(t.anonymous_by_key, it->second.key);
      --t.anonymous;
      if (it->second.tls) --t.anonymous_tls;
      break;
    case place_kind::login:
      --t.logins;
      break;
  }
}

// Under the table's lock: the entry proved the login.
void mark_logged_in(admission_table& t, admitted_entry& e) {
  if (e.logged_in) return;
  if (counts_anonymous(e)) count_down(t.anonymous_by_key, e.key);
  e.logged_in = true;
  ++t.logins_by_key[e.key];
}

// Under the table's lock.
void forget(admission_table& t, entry_iterator it) {
  leave_kind(t, it);
  if (it->second.logged_in) count_down(t.logins_by_key, it->second.key);
  if (it->second.tls) --t.tls;
  count_down(t.by_key, it->second.key);
  t.entries.erase(it);
}

int held_by(const admission_table& t, const std::string& key) { return count_of(t.by_key, key); }

// How soon an unfinished head admitted at since_ms goes when its address
// gives one up (the lower, the sooner): one listened to whose handshake is
// not under way by how long it has been silent, so that a client whose
// bytes keep coming outlasts a flood of heads that send nothing, or part
// of a first message and then nothing; then one whose thread has not begun
// to listen, the oldest first; then one whose TLS hello was whole and
// answered, likewise; one whose refusal is on its way last, so the refusal
// gets out.
std::pair<int, int64_t> head_leaving_rank(const admitted_conn& c, int64_t since_ms) {
  if (c.closing()) return {3, since_ms};
  const head_progress p = c.progress();
  if (p.handshake) return {2, since_ms};
  if (!p.silent_since_ms) return {1, since_ms};
  return {0, p.silent_since_ms};
}

// Under the table's lock: the unfinished head to end for a newcomer, or
// entries.end(); conn receives it. The address holding the most of them
// gives up one, the first by head_leaving_rank (of equals the oldest), so a
// flood of new connections from a few addresses wears out their own heads,
// not another client's, and one from many addresses (each holding as many)
// those silent longest. tls_only: only a head over TLS, counted
// among those. keep receives the connections looked at; they are let go of
// after the lock.
entry_iterator head_to_end(admission_table& t, bool tls_only, std::shared_ptr<admitted_conn>& conn,
                           std::vector<std::shared_ptr<admitted_conn>>& keep) {
  std::unordered_map<std::string, int> tls_heads_by_key;
  if (tls_only)
    for (uint64_t serial : t.heads) {
      auto it = t.entries.find(serial);
      if (it != t.entries.end() && it->second.tls) ++tls_heads_by_key[it->second.key];
    }
  const auto& counts = tls_only ? tls_heads_by_key : t.heads_by_key;
  int most = 0;
  for (const auto& k : counts) most = std::max(most, k.second);
  auto best = t.entries.end();
  for (bool any_key : {false, true}) {
    std::pair<int, int64_t> best_rank;
    for (uint64_t serial : t.heads) {
      auto it = t.entries.find(serial);
      if (it == t.entries.end() || (tls_only && !it->second.tls)) continue;
      if (!any_key) {
        auto k = counts.find(it->second.key);
        if (k == counts.end() || k->second != most) continue;
      }
      std::shared_ptr<admitted_conn> c = it->second.conn.lock();
      if (!c) continue;  // not yet watched: it has only just come
      const std::pair<int, int64_t> rank = head_leaving_rank(*c, it->second.since_ms);
      keep.push_back(c);
      // The heads are looked at oldest first: of equals the first stays best.
      if (best != t.entries.end() && rank >= best_rank) continue;
      best = it;
      best_rank = rank;
      conn = std::move(c);
    }
    if (best != t.entries.end()) return best;
  }
  return best;
}

// How soon a connection goes when its address gives one up (the higher,
// the sooner): one on its way out first, then one serving nothing (a head or body still coming,
// requests pipelined behind replies), then a viewer or a session, then one
// the box works for (answering, holding back for the others' turn, a
// DESCRIBE waiting for its media). What it is doing orders its address's
// connections, never whether the address gives one up: a client that keeps
// the box busy loses a connection to a newcomer like any other, and an
// anonymous request ended that way changes nothing stored.
int leaving_order(const admitted_conn& c) {
  if (c.closing()) return 3;
  if (c.request_in_progress()) return 0;
  return c.serving() ? 1 : 2;
}

// Under the table's lock: the anonymous connection to end for a newcomer
// under key, or entries.end(). Any connection that never proved the login
// qualifies, whatever it is doing. What addresses hold is counted in
// anonymous connections alone: for a newcomer without the login only one of
// an address holding at least two more of them than the newcomer's does, so
// that newcomers even the table out instead of taking places from each
// other in turn; the login takes one whatever its address holds. Of those
// the address holding the most gives way, with its first by leaving_order,
// the oldest of its kind; tls_only: only one over TLS. keep receives the
// connections looked at; they are let go of after the lock.
entry_iterator pick_displaced(admission_table& t, const std::string& key, bool login, bool tls_only,
                              std::vector<std::shared_ptr<admitted_conn>>& keep) {
  int newcomer_holds = anonymous_of(t, key);
  auto best = t.entries.end();
  int best_holds = 0;
  int best_order = 0;
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    if (!counts_anonymous(it->second)) continue;
    if (tls_only && !it->second.tls) continue;
    int holds = anonymous_of(t, it->second.key);
    if ((!login && holds < newcomer_holds + 2) || holds < best_holds) continue;
    std::shared_ptr<admitted_conn> conn = it->second.conn.lock();
    if (!conn) continue;
    int order = leaving_order(*conn);
    keep.push_back(std::move(conn));
    if (best != t.entries.end() && holds == best_holds &&
        (best_order > order || (best_order == order && it->first > best->first)))
      continue;
    best = it;
    best_holds = holds;
    best_order = order;
  }
  return best;
}

// Under the table's lock: ends victim for the newcomer e; its place is the
// newcomer's at once, and its thread ends it.
void displace(admission_table& t, entry_iterator victim, const admitted_entry& e, int64_t now,
              std::vector<std::shared_ptr<admitted_conn>>& keep) {
  std::shared_ptr<admitted_conn> displaced = victim->second.conn.lock();
  const std::string from = victim->second.key;
  const int there = anonymous_of(t, from);
  forget(t, victim);
  if (t.displacements.count(now, from))
    log_info("%s from %s admitted in place of one without a login from %s (%d without a login from there), %s%s",
             e.logged_in ? "logged-in connection" : "connection", e.key.c_str(), from.c_str(), there,
             t.displacements.since("made room").c_str(), table_text(t).c_str());
  if (displaced) displaced->end_for_newcomer();
  keep.push_back(std::move(displaced));
}

}  // namespace

conn_slot::conn_slot(conn_slot&& other) noexcept : serial_(other.serial_) { other.serial_ = 0; }

conn_slot& conn_slot::operator=(conn_slot&& other) noexcept {
  if (this != &other) {
    release();
    serial_ = other.serial_;
    other.serial_ = 0;
  }
  return *this;
}

conn_slot::~conn_slot() { release(); }

void conn_slot::release() {
  if (!serial_) return;
  uint64_t serial = serial_;
  serial_ = 0;
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Gone already when the connection was ended to make room: its place went
  // to the newcomer then.
  auto it = t.entries.find(serial);
  if (it != t.entries.end()) forget(t, it);
}

void conn_slot::watch(const std::shared_ptr<admitted_conn>& conn) {
  if (!serial_) return;
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(serial_);
  if (it != t.entries.end()) it->second.conn = conn;
}

bool decide_place(uint64_t place, bool login) { return decide_place(place, login, current_connection_caps()); }

bool decide_place(uint64_t serial, bool login, const connection_caps& caps) {
  if (!serial) return false;
  admission_table& t = table();
  std::vector<std::shared_ptr<admitted_conn>> keep;  // let go of after the lock
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(serial);
  if (it == t.entries.end()) return false;  // ended to make room already
  admitted_entry& e = it->second;
  if (e.kind != place_kind::head) {
    // Proved since: never ended to make room, within its address's share
    // of such places (beyond it, it stays as it was let in).
    if (login && logins_of(t, e.key) < caps.logins_per_address()) mark_logged_in(t, e);
    return true;
  }
  int64_t now = now_ms();
  // The places of decided connections; the rest stay for unfinished heads.
  int decided_room = caps.total - caps.heads;
  bool room = t.anonymous + t.logins < decided_room;
  if (login) {
    int logins_here = logins_of(t, e.key);
    if (logins_here >= caps.logins_per_address()) {
      if (t.refused_login_share.count(now, e.key))
        log_info("logged-in connection from %s refused: %d logged-in places are held from there (at most %d), %s%s",
                 e.key.c_str(), logins_here, caps.logins_per_address(), t.refused_login_share.since("refused").c_str(),
                 table_text(t).c_str());
      return false;
    }
    if (!room) {
      auto victim = pick_displaced(t, e.key, true, false, keep);
      if (victim == t.entries.end()) {
        if (t.refused_login.count(now, e.key))
          log_info("logged-in connection from %s refused: all %d places are taken (%d by logged-in clients), %s%s",
                   e.key.c_str(), decided_room, t.logins, t.refused_login.since("refused").c_str(),
                   table_text(t).c_str());
        return false;
      }
      mark_logged_in(t, e);
      displace(t, victim, e, now, keep);
    }
    leave_kind(t, it);
    e.kind = place_kind::login;
    mark_logged_in(t, e);
    ++t.logins;
    return true;
  }
  // Over TLS the newcomer must also find room in their share: then only
  // another over TLS can make it.
  bool tls_full = e.tls && t.anonymous_tls >= caps.anonymous_tls();
  if (!room || t.anonymous >= caps.anonymous() || tls_full) {
    // An address's share is of the places without a login: what its
    // logged-in connections hold counts in theirs.
    int holds = anonymous_of(t, e.key);
    auto victim = holds < caps.per_address ? pick_displaced(t, e.key, false, tls_full, keep) : t.entries.end();
    if (victim == t.entries.end()) {
      bool share_only = tls_full && room && t.anonymous < caps.anonymous();
      if (share_only) {
        if (t.refused_tls.count(now, e.key))
          log_info("connection over TLS from %s without a login refused: the %d places of such connections are "
                   "taken (%d without a login from there), %s%s",
                   e.key.c_str(), caps.anonymous_tls(), holds, t.refused_tls.since("refused").c_str(),
                   table_text(t).c_str());
      } else if (t.refused_anonymous.count(now, e.key)) {
        log_info("connection from %s without a login refused: the %d places for clients without one are taken "
                 "(%d without a login from there, %d kept for the login), %s%s",
                 e.key.c_str(), caps.anonymous(), holds, caps.kept_for_login,
                 t.refused_anonymous.since("refused").c_str(), table_text(t).c_str());
      }
      return false;
    }
    displace(t, victim, e, now, keep);
  }
  // Erasing another entry leaves this one where it is.
  leave_kind(t, it);
  e.kind = place_kind::anonymous;
  ++t.anonymous;
  ++t.anonymous_by_key[e.key];
  if (e.tls) ++t.anonymous_tls;
  return true;
}

std::string peer_key(const sockaddr_storage& peer, const sockaddr_storage* local) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
      return text;
    }
    // Hosts of the box's own link each count alone: the /64 of the box's
    // address they reached is theirs too.
    auto* own = local && local->ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(local) : nullptr;
    bool on_link = IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) ||
                   (own && std::memcmp(own->sin6_addr.s6_addr, a->sin6_addr.s6_addr, 8) == 0);
    if (on_link) {
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      return text;
    }
    // Elsewhere one host holds a whole /64: its addresses count as one.
    in6_addr prefix = a->sin6_addr;
    std::memset(&prefix.s6_addr[8], 0, 8);
    ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
    return std::string(text) + "/64";
  }
  return text;
}

namespace {

bool parse_address(const std::string& text, sockaddr_storage& out) {
  out = {};
  if (::inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&out)->sin_addr) == 1) {
    out.ss_family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(&out)->sin6_addr) == 1) {
    out.ss_family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

std::string peer_key(const std::string& peer_address, const std::string& local_address) {
  sockaddr_storage peer{}, local{};
  if (!parse_address(peer_address, peer)) return peer_address;
  return peer_key(peer, parse_address(local_address, local) ? &local : nullptr);
}

void report_held_admissions(held_lines which) {
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  int64_t now = now_ms();
  for (rate_limited_report* r :
       {&t.heads_ended, &t.refused_at_accept, &t.refused_anonymous, &t.refused_tls, &t.refused_login,
        &t.refused_login_share, &t.displacements})
    if (r->report.held_due(now, which)) log_info("%s%s", r->since(r->what).c_str(), table_text(t).c_str());
}

conn_slot admit_connection(const std::string& key, bool tls) {
  return admit_connection(key, current_connection_caps(), tls);
}

conn_slot admit_connection(const std::string& key, const connection_caps& caps, bool tls) {
  admission_table& t = table();
  conn_slot slot;
  // Declared before the lock: a connection ended or looked at here may be
  // let go of last here, and its slot then takes the lock.
  std::shared_ptr<admitted_conn> ended;
  std::vector<std::shared_ptr<admitted_conn>> keep;
  std::lock_guard<std::mutex> lock(t.mutex);
  int64_t now = now_ms();
  bool full = int(t.entries.size()) >= caps.total;
  // Over TLS the newcomer must also find room among those: then only a
  // head over TLS can make it.
  bool tls_full = tls && t.tls >= caps.tls_total();
  if (full || tls_full) {
    auto victim = head_to_end(t, tls_full, ended, keep);
    if (victim == t.entries.end()) {
      if (t.refused_at_accept.count(now, key)) {
        if (tls_full)
          log_info("connection over TLS from %s refused: %d open over TLS (cap %d), no unfinished head over TLS "
                   "to make room, %s%s",
                   key.c_str(), t.tls, caps.tls_total(), t.refused_at_accept.since("refused").c_str(),
                   table_text(t).c_str());
        else
          log_info("connection from %s refused: %d open (cap %d), no unfinished head to make room, %s%s",
                   key.c_str(), int(t.entries.size()), caps.total, t.refused_at_accept.since("refused").c_str(),
                   table_text(t).c_str());
      }
      return slot;
    }
    const std::string victim_key = victim->second.key;
    forget(t, victim);
    if (t.heads_ended.count(now, victim_key))
      log_info("unfinished request head from %s ended to make room for a connection from %s, %s%s",
               victim_key.c_str(), key.c_str(), t.heads_ended.since("ended").c_str(), table_text(t).c_str());
    ended->end_for_newcomer();
  }
  uint64_t serial = t.next_serial++;
  t.entries.emplace(serial, admitted_entry{key, {}, place_kind::head, false, tls, now});
  if (tls) ++t.tls;
  t.heads.insert(serial);
  ++t.heads_by_key[key];
  ++t.by_key[key];
  slot.serial_ = serial;
  return slot;
}

int admitted_connections() {
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return int(t.entries.size());
}

int admitted_connections(const std::string& key) {
  admission_table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return held_by(t, key);
}
