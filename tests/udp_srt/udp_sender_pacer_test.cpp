// The deadlines of the paced UDP output, played against a simulated clock:
// the gap between datagrams never below the interval, the long-run rate the
// flow, and no burst after an idle spell or a late wake-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "outputs/publish/udp_sender.h"
#include "outputs/publish/udp_sender_pacer.h"

namespace {

constexpr int64_t flow_kbps = 4000;  // 4 Mbit/s: a 1316-byte chunk takes 2632 µs
constexpr uint32_t chunk = 7 * 188;
const uint64_t interval_us = udp_pacing_interval_us(7, flow_kbps);

struct arrival {
  uint64_t at;
  uint32_t size;
};

struct departure {
  uint64_t at;
  uint32_t size;
};

// A deterministic spread of wake-up delays in [0, max_us].
struct lateness {
  uint64_t max_us = 0;
  uint64_t stall_at = 0;  // one long stall at the first send after this time
  uint64_t stall_us = 0;
  uint32_t seed = 12345;
  uint64_t next(uint64_t t) {
    seed = seed * 1103515245u + 12345u;
    uint64_t late = max_us ? (seed >> 8) % (max_us + 1) : 0;
    if (stall_us && t >= stall_at) {
      late += stall_us;
      stall_us = 0;
    }
    return late;
  }
};

// The pacing thread's loop on a simulated clock: look at the queue every
// 200 µs while it is empty, else wait for the deadline and wake up late.
std::vector<departure> play(const std::vector<arrival>& arrivals, lateness late) {
  udp_pacer pacer(flow_kbps, interval_us, chunk);
  std::vector<departure> out;
  std::deque<arrival> queue;
  size_t next = 0;
  uint64_t t = arrivals.empty() ? 0 : arrivals.front().at;
  while (next < arrivals.size() || !queue.empty()) {
    while (next < arrivals.size() && arrivals[next].at <= t) queue.push_back(arrivals[next++]);
    if (queue.empty()) {
      pacer.idle(t);
      t += 200;
      continue;
    }
    t = std::max(t, pacer.due()) + late.next(t);
    pacer.sent(queue.front().size, t);
    out.push_back({t, queue.front().size});
    queue.pop_front();
  }
  return out;
}

// Everything queued at once.
std::vector<arrival> backlog(int count, uint32_t size = chunk) {
  return std::vector<arrival>(size_t(count), arrival{1000000, size});
}

// Pictures every 40 ms, each bringing 40 ms of the flow at once in whole
// chunks and one short one, as a muxer at a fixed rate hands them over.
std::vector<arrival> pictures(int count) {
  std::vector<arrival> out;
  const uint32_t per_picture = uint32_t(flow_kbps) * 40 / 8;  // 20000 bytes
  for (int p = 0; p < count; ++p) {
    uint64_t at = 1000000 + uint64_t(p) * 40000;
    uint32_t left = per_picture / 188 * 188;
    for (; left >= chunk; left -= chunk) out.push_back({at, chunk});
    if (left) out.push_back({at, left});
  }
  return out;
}

void expect_no_gap_below_the_interval(const std::vector<departure>& out) {
  udp_pacer pacer(flow_kbps, interval_us, chunk);
  for (size_t i = 1; i < out.size(); ++i) {
    uint64_t least = pacer.gap_after(out[i - 1].size);
    ASSERT_GE(out[i].at - out[i - 1].at, least) << "datagram " << i;
    if (out[i - 1].size == chunk) {
      ASSERT_GE(out[i].at - out[i - 1].at, interval_us) << "datagram " << i;
    }
  }
}

// Bytes before the last datagram over the time to it, against the flow:
// off by less than one chunk's time plus the last wake-up's delay.
void expect_the_flow_over_the_run(const std::vector<departure>& out, uint64_t slack_us) {
  uint64_t bytes = 0;
  for (size_t i = 0; i + 1 < out.size(); ++i) bytes += out[i].size;
  int64_t took = int64_t(out.back().at - out.front().at);
  int64_t at_flow = int64_t(udp_schedule_us(bytes, flow_kbps));
  EXPECT_LE(std::llabs(took - at_flow), int64_t(udp_schedule_us(chunk, flow_kbps) + slack_us))
      << bytes << " bytes in " << took << " µs, " << at_flow << " µs at the flow";
}

TEST(udp_pacer, whole_chunks_keep_the_interval_and_the_flow) {
  ASSERT_EQ(interval_us, 2532u);  // 2632 µs less the slack
  struct row {
    const char* name;
    lateness late;
  };
  const row rows[] = {
      {"punctual", {}},
      {"late by up to 150 µs", {150}},
      {"one 50 ms stall", {0, 2000000, 50000}},
      {"one 400 ms stall", {0, 1500000, 400000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<departure> out = play(backlog(2000), r.late);  // 5.3 s at the flow
    ASSERT_EQ(out.size(), 2000u);
    expect_no_gap_below_the_interval(out);
    // A stall beyond what is made up costs its excess once.
    uint64_t lost = r.late.stall_us > udp_max_catch_up_us ? r.late.stall_us - udp_max_catch_up_us : 0;
    expect_the_flow_over_the_run(out, r.late.max_us + lost);
  }
  // Punctual, every gap is the chunk's time at the flow exactly.
  std::vector<departure> out = play(backlog(50), {});
  for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].at - out[i - 1].at, 2632u) << i;
}

TEST(udp_pacer, a_picture_after_an_idle_spell_is_spread_out_not_burst) {
  for (uint64_t late : {0u, 90u}) {
    SCOPED_TRACE(late);
    std::vector<arrival> in = pictures(100);
    std::vector<departure> out = play(in, {late});
    ASSERT_EQ(out.size(), in.size());
    expect_no_gap_below_the_interval(out);
    // The first datagram of a picture leaves when it comes; the picture is
    // out before the next one arrives, so the output keeps the input's rate.
    for (size_t i = 0, p = 0; i < in.size(); ++i) {
      if (i > 0 && in[i].at == in[i - 1].at) continue;
      EXPECT_LE(out[i].at - in[i].at, 200u + late) << "picture " << p;
      if (i > 0) {
        EXPECT_LT(out[i - 1].at, in[i].at) << "picture " << p;
      }
      ++p;
    }
  }
}

TEST(udp_pacer, short_datagrams_hold_the_next_by_their_share) {
  udp_pacer pacer(flow_kbps, interval_us, chunk);
  EXPECT_EQ(pacer.due(), 0u);  // the first leaves at once
  EXPECT_EQ(pacer.gap_after(chunk), interval_us);
  EXPECT_EQ(pacer.gap_after(188), interval_us / 7);
  EXPECT_GT(pacer.gap_after(chunk + 12), interval_us);  // an RTP packet of a chunk
  pacer.sent(188, 5000000);
  EXPECT_EQ(pacer.due(), 5000000u + 376);  // its time at the flow
  pacer.sent(chunk, 5000376);
  EXPECT_EQ(pacer.due(), 5000376u + 2632);
  // Found idle past the schedule: the wait is not made up later.
  pacer.idle(5100000);
  EXPECT_EQ(pacer.due(), 5100000u);
  pacer.sent(chunk, 5100000);
  EXPECT_EQ(pacer.due(), 5100000u + 2632);

  udp_pacer unpaced(flow_kbps, 0, chunk);  // a flow too high for any gap
  unpaced.sent(chunk, 1000);
  EXPECT_EQ(unpaced.due(), 1000u + 2632);
}

}  // namespace
