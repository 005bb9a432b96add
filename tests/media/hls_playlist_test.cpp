// The in-memory HLS playlist.
#include "servers/web/hls_playlist.h"

#include "outputs/hls_segment_buffer.h"

#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

namespace {
// A segment cut under a target duration of 3 s unless another is given.
varn::shared_buffer segment(uint64_t sequence, int duration_ticks, size_t bytes = 188, uint32_t target = 3) {
  varn::shared_buffer s;
  std::vector<uint8_t> b(bytes, 0x47);
  s.payload->assign(b.data(), b.size());
  s.duration = duration_ticks;
  s.pts = sequence;
  set_hls_segment_target(s, target);
  return s;
}
}  // namespace

class hls_playlist_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    playlist.read_available_kib = [this] { return available; };
  }
  hls_playlist playlist{0};
  hls_playlist_settings settings{5};
  int64_t available = 1 << 30;
};

TEST_F(hls_playlist_test, first_segment) {
  playlist.add_segment(segment(0, 180000), settings);
  EXPECT_EQ(playlist.text(), "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:100\n#EXT-X-TARGETDURATION:3\n#EXTINF:2,\n0_0.ts\n");
  playlist.add_segment(segment(1, 179999), settings);
  EXPECT_NE(playlist.text().find("#EXTINF:1,\n0_1.ts\n"), std::string::npos);
}

TEST_F(hls_playlist_test, media_sequence_follows_the_first_listed_segment) {
  for (uint64_t i = 0; i < 12; ++i) playlist.add_segment(segment(i, 180000), settings);
  EXPECT_EQ(playlist.list_size(), 5u);
  EXPECT_EQ(playlist.delay_list_size(), 5u);
  std::string t = playlist.text();
  // Segments 7..11 are listed; 7 segments left the list.
  EXPECT_NE(t.find("#EXT-X-MEDIA-SEQUENCE:107\n#EXT-X-TARGETDURATION:3\n#EXTINF:2,\n0_7.ts\n"), std::string::npos) << t;
  varn::shared_buffer found;
  EXPECT_TRUE(playlist.find_segment(2, found));  // still in the delayed list
  EXPECT_FALSE(playlist.find_segment(1, found));
  EXPECT_TRUE(playlist.find_segment(11, found));
}

// The playlist announces the largest target duration its listed segments
// were cut under: it stays while the segment time does, whatever the
// segments last, and moves only as segments cut under another segment time
// come into the list or the last one cut under the old leaves it. Never
// below a whole second a segment is listed with.
TEST_F(hls_playlist_test, the_target_duration_is_the_largest_its_listed_segments_were_cut_under) {
  settings.buffer_number = 3;
  const struct {
    const char* what;
    int duration;
    uint32_t target;
    int announced;
  } rows[] = {
      {"cut under 3 s", 180000, 3, 3},
      {"as long as the target", 270000, 3, 3},
      {"short", 45000, 3, 3},
      {"the segment time went up: listed at once", 5 * 90000, 6, 6},
      {"the segment time went down: the longer one is still listed", 180000, 3, 6},
      {"still listed", 180000, 3, 6},
      {"the last cut under the longer one has left", 180000, 3, 3},
      {"longer than it was cut under: never above the target", 7 * 90000 + 10, 3, 7},
  };
  uint64_t sequence = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    playlist.add_segment(segment(sequence++, r.duration, 188, r.target), settings);
    EXPECT_NE(playlist.text().find("#EXT-X-TARGETDURATION:" + std::to_string(r.announced) + "\n"), std::string::npos)
        << playlist.text();
  }
}

TEST_F(hls_playlist_test, low_memory_empties_the_delayed_list_then_trims_but_keeps_the_newest) {
  const size_t mib = 1024 * 1024;
  for (uint64_t i = 0; i < 10; ++i) playlist.add_segment(segment(i, 180000, mib), settings);
  EXPECT_EQ(playlist.cached_bytes(), int64_t(10 * mib));
  available = 150000 - 102400;  // about 46 MiB free: goal 54 MiB, more than everything held
  playlist.add_segment(segment(10, 180000, mib), settings);
  EXPECT_EQ(playlist.delay_list_size(), 0u);
  EXPECT_EQ(playlist.list_size(), 1u);
  EXPECT_EQ(playlist.cached_bytes(), int64_t(mib));
  std::string t = playlist.text();
  EXPECT_NE(t.find("0_10.ts"), std::string::npos);
  EXPECT_NE(t.find("#EXT-X-MEDIA-SEQUENCE:110\n"), std::string::npos) << t;
}

// A segment whose packets mark a discontinuity (the muxer's streams changed)
// is tagged in the playlist, and once it has left the list the discontinuity
// sequence counts it, so that players keep telling the timelines apart.
TEST_F(hls_playlist_test, a_segment_that_does_not_follow_on_is_tagged_and_counted_once_it_leaves) {
  std::vector<varn::shared_buffer> made;
  hls_segment_buffer collect([&](int, const varn::shared_buffer& s) { made.push_back(s); });
  auto packet = [](bool marked) {
    std::vector<uint8_t> p(188, 0xff);
    p[0] = 0x47;
    p[1] = 0x01;
    p[3] = 0x30;  // adaptation field and payload
    p[4] = 1;
    p[5] = marked ? 0x80 : 0x00;
    return p;
  };
  for (int i = 0; i < 8; ++i) {
    for (int n = 0; n < 3; ++n) {
      std::vector<uint8_t> p = packet(i == 2 && n == 1);
      collect.write(0, p.data(), p.size());
    }
    collect.end(0, 180000, 3);
  }
  ASSERT_EQ(made.size(), 8u);
  for (int i = 0; i < 3; ++i) playlist.add_segment(made[size_t(i)], settings);
  EXPECT_NE(playlist.text().find("0_1.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\n0_2.ts\n"), std::string::npos)
      << playlist.text();
  EXPECT_EQ(playlist.text().find("#EXT-X-DISCONTINUITY-SEQUENCE"), std::string::npos) << playlist.text();
  for (int i = 3; i < 8; ++i) playlist.add_segment(made[size_t(i)], settings);
  EXPECT_EQ(playlist.text(),
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:103\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-TARGETDURATION:3\n"
            "#EXTINF:2,\n0_3.ts\n#EXTINF:2,\n0_4.ts\n#EXTINF:2,\n0_5.ts\n#EXTINF:2,\n0_6.ts\n#EXTINF:2,\n0_7.ts\n");
}
