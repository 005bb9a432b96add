// One track across reopened outputs: what a player reads in the packets'
// headers and in the sender reports.
#include "servers/rtsp/rtp_splice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct header {
  uint16_t seq;
  uint32_t timestamp;
  uint32_t ssrc;
};

std::vector<uint8_t> rtp(uint16_t seq, uint32_t timestamp, uint32_t ssrc, size_t payload = 100) {
  std::vector<uint8_t> p(12 + payload, 0);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
    p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
  }
  return p;
}

uint32_t word(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

header read(const std::vector<uint8_t>& p) { return {uint16_t(p[2] << 8 | p[3]), word(p, 4), word(p, 8)}; }

// A sender report (with its source description) as the outputs send it.
std::vector<uint8_t> report(uint32_t ssrc, uint32_t timestamp, uint32_t packets, uint32_t octets) {
  std::vector<uint8_t> p(28 + 12, 0);
  p[0] = 0x80;
  p[1] = 200;
  p[3] = 6;
  p[28] = 0x81;
  p[29] = 202;
  p[31] = 2;
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(4, ssrc);
  put(16, timestamp);
  put(20, packets);
  put(24, octets);
  put(32, ssrc);
  return p;
}

struct track {
  rtp_splice splice;
  rtp_source_kind kind{"H264/90000", 90000};
  // instant: what an RTP packet's time names, 90 kHz.
  rtp_splice::verdict take(std::vector<uint8_t>& p, bool is_rtcp, int64_t instant) {
    return splice.take(p.data(), p.size(), is_rtcp, instant, [this] { return kind; });
  }
};

TEST(rtp_splice, a_reopened_output_runs_on_where_the_last_one_stopped) {
  track t;
  // The first output passes unchanged.
  for (int i = 0; i < 3; ++i) {
    auto p = rtp(uint16_t(65534 + i), 4000000000u + 3000u * i, 0xaaaa);
    EXPECT_EQ(t.take(p, false, 90000 + 3000 * i), rtp_splice::send);
    EXPECT_EQ(read(p).seq, uint16_t(65534 + i));
    EXPECT_EQ(read(p).timestamp, 4000000000u + 3000u * i);
    EXPECT_EQ(read(p).ssrc, 0xaaaau);
  }
  // The next output, whose first picture was taken half a second after the
  // last one sent, from bases of its own.
  struct {
    uint16_t seq;
    uint32_t timestamp;
    int64_t instant;
    uint16_t want_seq;
    uint32_t want_timestamp;
  } next[] = {
      {700, 123, 141000, 1, 4000006000u + 45000},
      {701, 123, 141000, 2, 4000006000u + 45000},  // the same picture
      {702, 3123, 144000, 3, 4000006000u + 48000},
  };
  for (const auto& n : next) {
    auto p = rtp(n.seq, n.timestamp, 0xbbbb);
    EXPECT_EQ(t.take(p, false, n.instant), rtp_splice::send);
    EXPECT_EQ(read(p).seq, n.want_seq);
    EXPECT_EQ(read(p).timestamp, n.want_timestamp);
    EXPECT_EQ(read(p).ssrc, 0xaaaau) << "one source for the players";
  }
}

// A new output's first packet lies past the last one sent by as much as the
// instants the two name lie apart (however long the output took to send it),
// so the track's times go on naming the instants they named before; one that
// names an instant less than a frame past the last one sent goes a frame
// past it (the frame as long as the shortest step of the last output's
// times: a gap before its last packet, as a stalled encoder leaves, is no
// frame), so the two never overlap.
TEST(rtp_splice, a_new_output_is_placed_by_the_instants_its_packets_name) {
  struct row {
    const char* what;
    rtp_source_kind kind;
    uint32_t frame;           // the last output's step, on the track's clock
    uint32_t last_timestamp;  // as sent
    int64_t last_instant;     // 90 kHz
    int64_t first_instant;    // the new output's first packet
    uint32_t want_after;      // its timestamp past the last one sent
    uint32_t gap = 0;         // the last output's last step is this much longer than a frame
  };
  const row rows[] = {
      {"pictures 0.8 s apart", {"H264/90000", 90000}, 3000, 1000, 9000000, 9072000, 72000},
      {"sound on its own clock", {"MPEG4-GENERIC/48000/2", 48000}, 1024, 1000, 9000000, 9045000, 24000},
      {"G.711, times wrapping", {"PCMA/8000", 8000}, 160, 0xffffff00u, 9000000, 9009000, 800},
      {"hours on", {"H264/90000", 90000}, 3000, 1000, 9000000, 9000000 + 90000LL * 3600 * 5, 90000u * 3600 * 5},
      {"a picture at the same instant again", {"H264/90000", 90000}, 3000, 1000, 9000000, 9000000, 3000},
      {"a picture a millisecond on", {"H264/90000", 90000}, 3000, 1000, 9000000, 9000090, 3000},
      {"25 pictures a second", {"H264/90000", 90000}, 3600, 1000, 9000000, 8999000, 3600},
      {"sound from before the last frame", {"MPEG4-GENERIC/48000/2", 48000}, 1024, 1000, 9000000, 8991000, 1024},
      {"G.711 at the same instant", {"PCMU/8000", 8000}, 160, 0xffffff00u, 9000000, 9000000, 160},
      {"pictures after an 8 s stall", {"H264/90000", 90000}, 3600, 1000, 9000000, 9001800, 3600, 720000},
      {"sound after a 2 s gap", {"MPEG4-GENERIC/48000/2", 48000}, 1024, 1000, 9000000, 9045000, 24000, 96000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    track t;
    t.kind = r.kind;
    // The last output's last three packets, a frame apart, the last one
    // after the gap.
    for (int i = 2; i >= 0; --i) {
      const uint32_t before = r.frame * uint32_t(i) + (i > 0 ? r.gap : 0);
      auto last = rtp(uint16_t(10 - i), r.last_timestamp - before, 0xaaaa);
      t.take(last, false, r.last_instant - int64_t(before) * 90000 / r.kind.clock_rate);
    }
    auto first = rtp(500, 77777, 0xbbbb);
    t.take(first, false, r.first_instant);
    EXPECT_EQ(read(first).timestamp - r.last_timestamp, r.want_after);
    // The new output's later packets keep their own steps.
    auto later = rtp(501, 77777 + 3000, 0xbbbb);
    t.take(later, false, r.first_instant + 6000);
    EXPECT_EQ(read(later).timestamp - read(first).timestamp, 3000u);
  }
}

// A step shorter than a frame of what the track carries (a capture stamp
// that jitters, a repeated picture stamped a millisecond later, an encoder
// that restarts its times a tick on) is no frame: a new output at the last
// one's instant still goes a whole frame past it.
TEST(rtp_splice, a_short_step_is_no_frame) {
  struct row {
    const char* what;
    rtp_source_kind kind;
    uint32_t first_step;  // the last output's first step, then frames
    uint32_t frame;
    uint32_t want_after;  // the new output's first packet past the last one sent
  };
  const row rows[] = {
      {"pictures, a first step of 0", {"H264/90000", 90000}, 0, 3000, 3000},
      {"pictures, a first step of 1", {"H264/90000", 90000}, 1, 3000, 3000},
      {"pictures, a first step of a few ticks", {"H265/90000", 90000}, 7, 3000, 3000},
      {"pictures, a repeated one a millisecond on", {"H264/90000", 90000}, 90, 3000, 3000},
      {"AAC, a first step of 1", {"MPEG4-GENERIC/48000/2", 48000}, 1, 1024, 1024},
      {"AAC, a first step of a few", {"MPEG4-GENERIC/44100/2", 44100}, 5, 1024, 1024},
      {"G.711, a first step of 1", {"PCMA/8000", 8000}, 1, 160, 160},
      {"G.711, a first step of a few", {"PCMU/8000", 8000}, 3, 160, 160},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    track t;
    t.kind = r.kind;
    uint32_t timestamp = 1000;
    int64_t instant = 9000000;
    auto take = [&](uint16_t seq) {
      auto p = rtp(seq, timestamp, 0xaaaa);
      t.take(p, false, instant);
    };
    take(1);
    for (uint16_t seq = 2; seq < 6; ++seq) {
      const uint32_t step = seq == 2 ? r.first_step : r.frame;
      timestamp += step;
      instant += int64_t(step) * 90000 / r.kind.clock_rate;
      take(seq);
    }
    auto first = rtp(500, 77777, 0xbbbb);
    t.take(first, false, instant);
    EXPECT_EQ(read(first).timestamp - timestamp, r.want_after);
  }
}

TEST(rtp_splice, sender_reports_follow_the_source_players_see) {
  track t;
  // An output sends a report just before its first packet: nothing places
  // it yet, so it is left out rather than sent with a time of its own.
  auto first = report(0xaaaa, 500, 0, 0);
  EXPECT_EQ(t.take(first, true, 0), rtp_splice::drop) << "before any packet";
  for (int i = 0; i < 10; ++i) {
    auto p = rtp(uint16_t(10 + i), 1000, 0xaaaa);
    t.take(p, false, 90000);
  }
  // The next output's report comes before its packets: it is left out too.
  auto early = report(0xbbbb, 7, 0, 0);
  EXPECT_EQ(t.take(early, true, 0), rtp_splice::drop);
  auto p = rtp(50, 90000, 0xbbbb);
  t.take(p, false, 99000);  // taken 0.1 s later: timestamp 1000 + 9000
  ASSERT_EQ(read(p).timestamp, 10000u);
  auto late = report(0xbbbb, 90000 + 900, 1, 100);
  EXPECT_EQ(t.take(late, true, 0), rtp_splice::send);
  EXPECT_EQ(word(late, 4), 0xaaaau);
  EXPECT_EQ(word(late, 32), 0xaaaau) << "the source description names it too";
  EXPECT_EQ(word(late, 16), 10900u);
  EXPECT_EQ(word(late, 20), 11u) << "packets of both outputs";
  EXPECT_EQ(word(late, 24), 1100u);
}

// The new source's reports count from its first packet: its players know no
// other source under its SSRC.
TEST(rtp_splice, an_output_of_another_codec_starts_over) {
  track t;
  for (int i = 0; i < 100; ++i) {
    auto a = rtp(uint16_t(10 + i), 1000, 0xaaaa);
    t.take(a, false, 0);
  }
  t.kind = {"H265/90000", 90000};
  auto b = rtp(700, 5, 0xbbbb);
  EXPECT_EQ(t.take(b, false, 1000), rtp_splice::started_over);
  EXPECT_EQ(read(b).seq, 700);
  EXPECT_EQ(read(b).ssrc, 0xbbbbu);
  auto sr = report(0xbbbb, 5, 1, 100);
  EXPECT_EQ(t.take(sr, true, 1500), rtp_splice::send);
  EXPECT_EQ(word(sr, 4), 0xbbbbu);
  EXPECT_EQ(word(sr, 20), 1u) << "packets";
  EXPECT_EQ(word(sr, 24), 100u) << "octets";
  auto c = rtp(701, 3005, 0xbbbb);
  EXPECT_EQ(t.take(c, false, 2000), rtp_splice::send);
  EXPECT_EQ(read(c).timestamp, 3005u);

  // A reopened output of the new codec carries on the new source's counts.
  auto d = rtp(40, 77, 0xcccc);
  EXPECT_EQ(t.take(d, false, 3000), rtp_splice::send);
  EXPECT_EQ(read(d).ssrc, 0xbbbbu);
  auto sr2 = report(0xcccc, 77, 1, 100);
  EXPECT_EQ(t.take(sr2, true, 3500), rtp_splice::send);
  EXPECT_EQ(word(sr2, 20), 3u);
  EXPECT_EQ(word(sr2, 24), 300u);
}

TEST(rtp_splice, a_section_names_its_encoding_and_clock) {
  struct {
    const char* section;
    const char* encoding;
    uint32_t clock;
  } cases[] = {
      {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n", "H264/90000", 90000},
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n", "MPEG4-GENERIC/48000/2", 48000},
      {"m=video 9400 RTP/AVP 33\r\n", "MP2T/90000", 90000},
      {"m=audio 0 RTP/AVP 8\r\n", "PCMA/8000", 8000},
      {"m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\n", "PCMA/8000", 8000},  // one channel, named or not
      {"", "", 0},
  };
  for (const auto& c : cases) {
    rtp_source_kind kind = rtp_kind_of_section(c.section);
    EXPECT_EQ(kind.encoding, c.encoding) << c.section;
    EXPECT_EQ(kind.clock_rate, c.clock) << c.section;
  }
}

}  // namespace
