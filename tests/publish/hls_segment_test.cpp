// HLS segment capture: one shared buffer per segment with its duration and number.
#include "outputs/hls_segment_buffer.h"
#include "outputs/server_sinks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct segment_seen {
  int index;
  std::string data;
  int duration;
  uint64_t sequence;
  bool discontinuous;  // listed after a discontinuity tag
};

struct segment_recorder {
  std::vector<segment_seen> seen;
  hls_segment_sink sink() {
    return [this](int index, const varn::shared_buffer& s) {
      seen.push_back({index, std::string(reinterpret_cast<const char*>(s.data()), s.size()), s.duration, s.pts,
                      s.kind == hls_segment_discontinuous});
    };
  }
};

void put(hls_segment_buffer& b, int index, const std::string& text) {
  b.write(index, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A lead limit no tail of these tests comes near.
constexpr size_t any_lead = 100 * 90000;

TEST(hls_segment_buffer, each_end_hands_on_the_collected_bytes_with_duration_and_number) {
  segment_recorder rec;
  hls_segment_buffer b(rec.sink());
  put(b, 3, "first ");
  put(b, 3, "segment");
  b.write(3, nullptr, 360000);
  b.write(3, nullptr, 180000);  // nothing collected: an empty segment, numbered all the same
  put(b, 3, "third");
  b.write(3, nullptr, 183003);
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[0].data, "first segment");
  EXPECT_EQ(rec.seen[0].duration, 360000);
  EXPECT_EQ(rec.seen[0].sequence, 0u);
  EXPECT_EQ(rec.seen[1].data, "");
  EXPECT_EQ(rec.seen[1].duration, 180000);
  EXPECT_EQ(rec.seen[1].sequence, 1u);
  EXPECT_EQ(rec.seen[2].data, "third");
  EXPECT_EQ(rec.seen[2].sequence, 2u);
  EXPECT_EQ(rec.seen[2].index, 3);
}

TEST(hls_segment_buffer, a_new_cycle_drops_the_partial_segment_but_numbers_run_on) {
  segment_recorder rec;
  hls_segment_buffer b(rec.sink());
  put(b, 0, "a");
  b.write(0, nullptr, 1);
  put(b, 0, "left over from the old cycle");
  b.reset();
  put(b, 0, "b");
  b.write(0, nullptr, 2);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[1].data, "b");
  EXPECT_EQ(rec.seen[1].sequence, 1u);
}

// The end of a cycle cuts its last segment short. One that would be listed
// as lasting no whole second begins the next cycle's first segment instead.
TEST(hls_segment_buffer, a_cycle_end_under_a_second_begins_the_next_segment) {
  struct row {
    int tail_ticks;
    std::vector<std::string> handed_on;  // the segments after "whole"
    std::vector<int> durations;
  };
  const row rows[] = {
      {3000, {"tail+next"}, {93000}},
      {89999, {"tail+next"}, {179999}},
      {90000, {"tail", "next"}, {90000, 90000}},
  };
  for (const row& r : rows) {
    segment_recorder rec;
    hls_segment_buffer b(rec.sink());
    put(b, 0, "whole");
    b.write(0, nullptr, 90000);
    put(b, 0, "tail");
    b.end_with_cycle(0, size_t(r.tail_ticks), any_lead, 0);
    b.reset();
    put(b, 0, r.handed_on.size() == 1 ? "+next" : "next");
    b.write(0, nullptr, 90000);
    ASSERT_EQ(rec.seen.size(), 1 + r.handed_on.size()) << r.tail_ticks;
    for (size_t i = 0; i < r.handed_on.size(); ++i) {
      EXPECT_EQ(rec.seen[1 + i].data, r.handed_on[i]) << r.tail_ticks;
      EXPECT_EQ(rec.seen[1 + i].duration, r.durations[i]) << r.tail_ticks;
      EXPECT_EQ(rec.seen[1 + i].sequence, 1 + i) << r.tail_ticks;
    }
  }
}

// A next cycle of another encoding marks its first packets discontinuous:
// the short tail of the last one must not share a segment with it.
TEST(hls_segment_buffer, a_kept_tail_is_dropped_when_the_next_cycle_does_not_follow_on) {
  std::string tail(188, '\0'), tables(188, '\0'), marked(188, '\0');
  for (std::string* p : {&tail, &tables, &marked}) (*p)[0] = 0x47;
  // adaptation field present, length 1, discontinuity_indicator set
  marked[3] = 0x30;
  marked[4] = 1;
  marked[5] = char(0x80);
  tail[10] = 't';
  tables[10] = 'p';
  struct row {
    bool next_marked;
    std::string expected;
    int duration;
  } rows[] = {{false, tail + tables + tables, 93000}, {true, tables + marked, 90000}};
  for (const row& r : rows) {
    segment_recorder rec;
    hls_segment_buffer b(rec.sink());
    put(b, 0, tail);
    b.end_with_cycle(0, 3000, any_lead, 0);
    b.reset();
    put(b, 0, tables);  // the tables come first, unmarked
    put(b, 0, r.next_marked ? marked : tables);
    b.write(0, nullptr, 90000);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].data, r.expected) << r.next_marked;
    EXPECT_EQ(rec.seen[0].duration, r.duration) << r.next_marked;
  }
}

// TS bytes of one packet per PES packet from pts on, `step` apart, of the
// stream with that id on that PID, and `more` packets that go on with each;
// every payload byte after the PES header is `mark`.
std::string pes_packets(uint8_t stream_id, uint8_t pid, uint64_t pts, uint64_t step, int count, int more, char mark) {
  std::string out;
  for (int i = 0; i < count; ++i, pts += step) {
    std::string first(188, mark);
    const uint8_t head[] = {0x47, 0x41, pid, 0x10, 0, 0, 1, stream_id, 0, 0, 0x80, 0x80, 5,
                            uint8_t(0x21 | (pts >> 29 & 0x0e)), uint8_t(pts >> 22), uint8_t(pts >> 14 | 1),
                            uint8_t(pts >> 7), uint8_t(pts << 1 | 1)};
    first.replace(0, sizeof head, reinterpret_cast<const char*>(head), sizeof head);
    out += first;
    std::string next(188, mark);
    const char go_on[] = {0x47, 0x01, char(pid), 0x10};
    next.replace(0, 4, go_on, 4);
    for (int k = 0; k < more; ++k) out += next;
  }
  return out;
}

// Pictures at 30 per second.
std::string pictures(uint64_t pts, int count, int more, char mark) {
  return pes_packets(0xe0, 0x00, pts, 3000, count, more, mark);
}

// Sound frames of 1024 samples at 48 kHz.
std::string sound(uint64_t pts, int count, char mark) { return pes_packets(0xc0, 0x01, pts, 1920, count, 0, mark); }

size_t packets_marked(const std::string& ts, char mark) {
  size_t n = 0;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) n += ts[at + 187] == mark;
  return n;
}

// A cycle's short tail begins the first segment of the next cycle to write
// pictures, when no cycle between went without the stream's HLS, the first
// of those pictures comes after the tail's last one, whichever track the
// cycle begins with, and not so late that the segment would last too long
// (the lead from the tail's first picture reaches the limit); the segment
// then lasts from the tail's first picture. Otherwise the tail is given
// back, its memory with it, and the segment that takes its place is marked
// as not following on: the counters and times the muxer ran on from the
// tail jump there.
TEST(hls_segment_buffer, a_kept_tail_is_given_back_and_marked_unless_the_next_cycle_follows_on_from_it) {
  const uint64_t start = 90000;
  const uint64_t tail_end = start + 180000 + 36000;
  const int64_t a_picture = 3000;
  const size_t tail_lead = 36000;  // from the tail's first picture to its end
  struct row {
    const char* what;
    int cycles_between;   // cycles begun (reset) before the pictures come again
    bool without_hls;     // the first of them carries no HLS of the stream (forget_kept)
    int64_t next_offset;  // the next pictures' first time against the tail's end
    bool sound_first;     // the cycle begins with sound 0.1 s before its first picture
    bool joins;
    size_t lead_limit = any_lead;
  };
  const row rows[] = {
      {"the next cycle, at the tail's end", 1, false, 0, false, true},
      {"the next cycle, within a picture", 1, false, 2999, false, true},
      // A slow start: the muxer's counters run on from the tail all the same.
      {"the next cycle, a second late", 1, false, 90000, false, true},
      {"the next cycle, a second late, within the lead limit", 1, false, 90000, false, true, tail_lead + 90001},
      {"the next cycle, a second late, at the lead limit", 1, false, 90000, false, false, tail_lead + 90000},
      {"the next cycle, at the tail's end, a limit below the tail", 1, false, 0, false, false, tail_lead - 1},
      {"the next cycle, at the tail's last picture", 1, false, -a_picture, false, false},
      {"the next cycle, its times started over", 1, false, int64_t(start) - int64_t(tail_end), false, false},
      {"sound first, at the tail's end", 1, false, 0, true, true},
      {"sound first, a second late", 1, false, 90000, true, true},
      // The pictures' lead decides, not the sound's.
      {"sound first, a second late, past the lead limit", 1, false, 90000, true, false, tail_lead + 60000},
      {"sound first, its times started over", 1, false, int64_t(start) - int64_t(tail_end), true, false},
      {"a cycle without HLS", 2, true, 0, false, false},
      // Cycles that carried the stream's HLS but ended before a picture
      // leave the muxer's counters where the tail ends: it still joins.
      {"three cycles without any pictures", 4, false, 0, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    segment_recorder rec;
    hls_segment_buffer b(rec.sink());
    put(b, 0, pictures(start, 60, 100, 'o'));  // a 2 s segment
    b.write(0, nullptr, 180000);
    put(b, 0, pictures(start + 180000, 12, 66, 'o'));  // and 0.4 s at the cycle's end
    b.end_with_cycle(0, tail_lead, r.lead_limit, 0);
    EXPECT_GT(b.held_bytes(), 800u * 188);
    for (int i = 0; i < r.cycles_between; ++i) {
      b.reset();
      if (i == 0 && r.without_hls) b.forget_kept();
    }
    if (!r.joins && r.cycles_between > 1) {
      EXPECT_EQ(b.held_bytes(), 0u);
    }
    const uint64_t next = uint64_t(int64_t(tail_end) + r.next_offset);
    put(b, 0, std::string(188, '\0').replace(0, 1, "\x47"));  // the tables come first
    if (r.sound_first) put(b, 0, sound(next - 9000, 5, 's'));
    for (int i = 0; i < 60; ++i) put(b, 0, pictures(next + uint64_t(i) * 3000, 1, 100, 'n'));
    b.write(0, nullptr, 180000);
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(packets_marked(rec.seen[1].data, 'n'), 6060u);
    EXPECT_EQ(packets_marked(rec.seen[1].data, 's'), r.sound_first ? 5u : 0u);
    EXPECT_EQ(packets_marked(rec.seen[1].data, 'o'), r.joins ? 804u : 0u);
    EXPECT_EQ(rec.seen[1].duration, r.joins ? 36000 + r.next_offset + 180000 : 180000);
    EXPECT_EQ(rec.seen[1].discontinuous, !r.joins);
    EXPECT_FALSE(rec.seen[0].discontinuous);
    // Only the segment at the joint is marked.
    put(b, 0, pictures(next + 180000, 30, 10, 'n'));
    b.write(0, nullptr, 90000);
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_FALSE(rec.seen[2].discontinuous);
  }
}

TEST(hls_segment_buffer, a_large_segment_is_collected_whole) {
  segment_recorder rec;
  hls_segment_buffer b(rec.sink());
  std::string chunk(8084, 'x');
  for (int i = 0; i < 100; ++i) put(b, 0, chunk);
  b.write(0, nullptr, 90000);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].data.size(), 808400u);
}

// The playlist keeps the handed-on segments; the collector itself keeps
// nothing between segments, and a handed-on segment carries no spare room.
TEST(hls_segment_buffer, nothing_stays_behind_once_a_segment_is_handed_on) {
  size_t kept_capacity = 0;
  hls_segment_buffer b([&](int, const varn::shared_buffer& s) { kept_capacity = s.payload->capacity; });
  std::string chunk(188 * 7, 'x');
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2000 + round * 500; ++i) put(b, 0, chunk);
    EXPECT_GT(b.held_bytes(), 0u);
    b.write(0, nullptr, 90000);
    EXPECT_EQ(b.held_bytes(), 0u);
    EXPECT_EQ(kept_capacity, chunk.size() * size_t(2000 + round * 500));
  }
  put(b, 0, chunk);
  b.reset();
  EXPECT_EQ(b.held_bytes(), 0u);
}

bool all_bytes_are(const varn::shared_buffer& s, char c, size_t size) {
  return s.size() == size && std::string(reinterpret_cast<const char*>(s.data()), s.size()) == std::string(size, c);
}

// A segment's block serves the next segments only once every holder of the
// segment has let go of it; a reader still sending it keeps its bytes.
TEST(hls_segment_buffer, a_held_segment_keeps_its_bytes_and_its_block_serves_again_once_let_go) {
  std::vector<varn::shared_buffer> held;
  std::vector<varn::shared_buffer> outliving;
  {
    hls_segment_buffer b([&](int, const varn::shared_buffer& s) { held.push_back(s); });
    const size_t size = 1500 * 1316;  // past the allocator's own-mapping size
    auto segment = [&](char c) {
      std::string chunk(1316, c);
      for (size_t i = 0; i < size / chunk.size(); ++i) put(b, 0, chunk);
      b.write(0, nullptr, 90000);
    };
    segment('A');
    segment('B');
    ASSERT_EQ(held.size(), 2u);
    EXPECT_NE(held[0].data(), held[1].data());
    EXPECT_EQ(b.spare_bytes(), 0u);
    EXPECT_TRUE(all_bytes_are(held[0], 'A', size));

    const uint8_t* first_block = held[0].data();
    held.erase(held.begin());  // the playlist drops the oldest segment
    EXPECT_GE(b.spare_bytes(), size);
    segment('C');
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[1].data(), first_block);
    EXPECT_EQ(b.spare_bytes(), 0u);
    EXPECT_TRUE(all_bytes_are(held[0], 'B', size));
    EXPECT_TRUE(all_bytes_are(held[1], 'C', size));

    // Let go of on another thread, as an HTTP connection does.
    std::thread([&] { held.erase(held.begin()); }).join();
    segment('D');
    EXPECT_TRUE(all_bytes_are(held[0], 'C', size));
    EXPECT_TRUE(all_bytes_are(held[1], 'D', size));

    put(b, 0, "partial");
    b.reset();
    EXPECT_EQ(b.held_bytes(), 0u);
    EXPECT_EQ(b.spare_bytes(), 0u);
    outliving.swap(held);
  }
  // Segments still held when the collection has gone are let go of safely.
  EXPECT_TRUE(all_bytes_are(outliving[1], 'D', 1500 * 1316));
  outliving.clear();
}

std::vector<segment_seen>* routed = nullptr;
void record_segment(int stream, const varn::shared_buffer& s) {
  routed->push_back({stream, std::string(reinterpret_cast<const char*>(s.data()), s.size()), s.duration, s.pts,
                     s.kind == hls_segment_discontinuous});
}

TEST(hls_segment_buffer, stream_buffers_reach_the_routers_and_ignore_unknown_streams) {
  std::vector<segment_seen> got;
  routed = &got;
  http_sinks saved = *current_http_sinks();
  http_sinks web = saved;
  web.push_hls_segment = record_segment;
  install_http_sinks(web);
  reset_hls_segment_buffers();
  const uint8_t ts[4] = {0x47, 1, 2, 3};
  avio_write_hls_segment(5, ts, 4);
  avio_write_hls_segment(9, ts, 4);
  avio_write_hls_segment(9, nullptr, 7);
  avio_write_hls_segment(5, nullptr, 90000);
  avio_write_hls_segment(5, nullptr, 90000);
  install_http_sinks(saved);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].index, 5);
  EXPECT_EQ(got[0].data.size(), 4u);
  EXPECT_EQ(got[1].sequence, got[0].sequence + 1);
}

}  // namespace
