// The in-memory HLS playlist.
#include "servers/web/hls_playlist.h"

#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

namespace {
varn::shared_buffer segment(uint64_t sequence, int duration_ticks, size_t bytes = 188) {
  varn::shared_buffer s;
  std::vector<uint8_t> b(bytes, 0x47);
  s.payload->assign(b.data(), b.size());
  s.duration = duration_ticks;
  s.pts = sequence;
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
  hls_playlist_settings settings{5, 2};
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

TEST_F(hls_playlist_test, target_duration_covers_a_long_segment) {
  playlist.add_segment(segment(0, 90000 * 7 + 10), settings);
  EXPECT_NE(playlist.text().find("#EXT-X-TARGETDURATION:8\n"), std::string::npos) << playlist.text();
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
