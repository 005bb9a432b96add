// How many Probes the WS-Discovery responder answers: floods from one sender
// and from many forged senders, and senders that the table forgets.
#include "servers/onvif/probe_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

namespace {

// Sender n is 10.x.y.z; sender 0 is the prober a row watches.
sockaddr_storage sender(int n) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x0a000000u + uint32_t(n));
  return s;
}

struct probe_at {
  int sender;
  int64_t ms;
};
using probes = std::vector<probe_at>;

probes one_sender(int sender, int count, int64_t every_ms, int64_t from_ms = 0) {
  probes out;
  for (int i = 0; i < count; ++i) out.push_back({sender, from_ms + i * every_ms});
  return out;
}

// count senders, first, first + 1, ..., one Probe each.
probes many_senders(int first, int count, int64_t every_ms, int64_t from_ms = 0) {
  probes out;
  for (int i = 0; i < count; ++i) out.push_back({first + i, from_ms + i * every_ms});
  return out;
}

probes operator+(probes a, const probes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The watched prober sends a Probe every round, each followed by one from
// each of the same 64 others a moment later, so that it is always the one
// heard from longest ago.
probes among_64_others(int rounds, int64_t every_ms) {
  probes out;
  for (int r = 0; r < rounds; ++r)
    out = out + one_sender(0, 1, 0, r * every_ms) + many_senders(1, 64, 0, r * every_ms + 1);
  return out;
}

const probe_limits usual;
// Where a row shows what the senders' own buckets do, a total that never runs out.
const probe_limits no_total{5, 1, 64, 1e9, 1e9};

}  // namespace

TEST(probe_budget, answers_are_bounded_per_sender_and_in_total) {
  struct row {
    const char* what;
    probe_limits limits;
    probes sent;
    size_t min_answers, max_answers;  // in all
    size_t min_watched, max_watched;  // to sender 0
  };
  const row rows[] = {
      {"2000 forged senders at once draw the total burst", usual, many_senders(1, 2000, 0), 20, 20, 0, 0},
      {"2000 forged senders over 10 s draw the total burst and rate", usual, many_senders(1, 2000, 5), 100, 120, 0,
       0},
      {"one sender's flood over 10 s draws its burst and rate", usual, one_sender(0, 1000, 10), 14, 15, 14, 15},
      {"one sender's flood leaves the next sender its own", usual, one_sender(1, 100, 0) + one_sender(0, 1, 0, 1), 6,
       6, 1, 1},
      {"a prober cycled out of the table by 64 others keeps its own budget", no_total, among_64_others(100, 10), 0,
       100000, 5, 6},
      {"a sender that spent its burst and was pushed out gets nothing back",
       no_total, one_sender(0, 5, 0) + many_senders(1, 64, 0, 1) + one_sender(0, 3, 0, 2), 69, 69, 5, 5},
      {"while the table is full, newcomers share one sender's budget", no_total,
       many_senders(1, 64, 0) + many_senders(65, 100, 0, 1), 69, 69, 0, 0},
      {"senders whose budget is full again are forgotten and make room", no_total,
       many_senders(1, 64, 0) + many_senders(65, 64, 0, 10000), 128, 128, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    probe_budget budget(r.limits);
    size_t answers = 0, watched = 0;
    for (const probe_at& p : r.sent) {
      if (!budget.take(sender(p.sender), p.ms)) continue;
      ++answers;
      watched += p.sender == 0;
    }
    EXPECT_GE(answers, r.min_answers);
    EXPECT_LE(answers, r.max_answers);
    EXPECT_GE(watched, r.min_watched);
    EXPECT_LE(watched, r.max_watched);
  }
}
