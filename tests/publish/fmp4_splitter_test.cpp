// Fragmented-MP4 splitter: init segment first, then whole moof + mdat fragments.
#include "outputs/fmp4_splitter.h"
#include "core/file_util.h"
#include "tests/publish/unit_recorder.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Feeds hand-made and ffmpeg-made streams to an fmp4_splitter and compares what the unit_recorder
// behind its sink collects with the bytes that went in. The small boxes come from one helper that
// writes a big-endian size, counting its own 8 header bytes, then the type and the payload.
// Recorder and splitter are made afresh for each stream, and the init boxes have to be written
// before the first fragment. In the kinds lists 3 stands for the init segment and 1 for a
// fragment.
bytes box(const char* type, const bytes& payload) {
  uint32_t n = uint32_t(payload.size() + 8);
  bytes b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Each box has its own filler byte, so a unit put together from the wrong boxes cannot compare
// equal. With headers the sizes are 16, 708, 98, 5008, 88 and 70008 bytes.
const bytes ftyp = box("ftyp", {'i', 's', 'o', '5', 0, 0, 2, 0});
const bytes moov = box("moov", bytes(700, 0x11));
const bytes moof1 = box("moof", bytes(90, 0x22));
const bytes mdat1 = box("mdat", bytes(5000, 0x33));
const bytes moof2 = box("moof", bytes(80, 0x44));
const bytes mdat2 = box("mdat", bytes(70000, 0x55));

TEST(fmp4_splitter, init_segment_then_fragments_however_the_writes_cut_them) {
  bytes stream = concat({ftyp, moov, moof1, mdat1, moof2, mdat2});
  // The leading 1 of each unit is the first argument given to every write below.
  const std::vector<delivered_unit> want = {
      {1, unit_header, concat({ftyp, moov})},
      {1, unit_key, concat({moof1, mdat1})},
      {1, unit_key, concat({moof2, mdat2})},
  };
  // Pieces of 7, 8 and 9 bytes fall just around the 8-byte box header. A first piece of 800 holds
  // the 724 bytes of init segment and 76 of moof1; one of 8192 ends inside mdat2, with a whole
  // fragment before it.
  for (size_t piece : {0, 1, 7, 8, 9, 100, 800, 8192}) {
    SCOPED_TRACE(piece);
    unit_recorder rec;
    fmp4_splitter s(rec.sink());
    feed_in_pieces(stream, piece, [&](const uint8_t* p, size_t n) { s.write(1, p, n); });
    EXPECT_EQ(rec.units, want);
  }
}

TEST(fmp4_splitter, a_fragment_is_delivered_only_when_moof_and_mdat_are_complete) {
  unit_recorder rec;
  fmp4_splitter s(rec.sink());
  bytes head = concat({ftyp, moov});
  s.write(0, head.data(), head.size());
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3}));
  s.write(0, moof1.data(), moof1.size());
  // Four bytes are only the size field, so the box's type is still unknown after this write. The
  // next one brings the type and 996 payload bytes, and 4004 of the 5008 remain.
  s.write(0, mdat1.data(), 4);
  s.write(0, mdat1.data() + 4, 1000);
  EXPECT_EQ(rec.units.size(), 1u);
  s.write(0, mdat1.data() + 1004, mdat1.size() - 1004);
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1}));
  EXPECT_EQ(rec.units[1].data, concat({moof1, mdat1}));
}

// A fragment whole in one write is lent to the sink from the writer's bytes
// and nothing of it stays; one cut over writes waits whole, and once it has
// gone only the memory its wait took remains, not a second copy.
TEST(fmp4_splitter, a_fragment_is_kept_only_while_it_is_unfinished) {
  const bytes big = concat({box("moof", bytes(120, 0x22)), box("mdat", bytes(600000, 0x33))});
  unit_recorder rec;
  fmp4_splitter s(rec.sink());
  bytes head = concat({ftyp, moov});
  s.write(0, head.data(), head.size());
  // Taken after the init segment, so the checks below measure only what fragments add.
  const size_t init_held = s.held_bytes();
  s.write(0, big.data(), big.size());
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1}));
  EXPECT_EQ(rec.units[1].data, big);
  EXPECT_EQ(s.held_bytes(), init_held) << "nothing of a whole fragment is kept";

  feed_in_pieces(big, 8192, [&](const uint8_t* p, size_t n) { s.write(0, p, n); });
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1, 1}));
  EXPECT_EQ(rec.units[2].data, big);
  EXPECT_LT(s.held_bytes(), init_held + 2 * big.size()) << "one block for the waiting fragment";
  // A whole write after a cut one shows that the block left from the wait adds no old bytes to the
  // next unit.
  s.write(0, big.data(), big.size());
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1, 1, 1}));
  EXPECT_EQ(rec.units[3].data, big);
}

TEST(fmp4_splitter, boxes_between_fragments_are_skipped_whole) {
  unit_recorder rec;
  fmp4_splitter s(rec.sink());
  // A moof without its mdat, then a box of another type, then a fragment.
  bytes stream = concat({ftyp, moov, moof1, box("free", bytes(30, 0x66)), box("styp", {'m', 's', 'd', 'h'}), moof2, mdat2});
  s.write(0, stream.data(), stream.size());
  // moof1 is dropped with the boxes after it rather than joined to the later mdat2, so one
  // fragment comes out.
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1}));
  EXPECT_EQ(rec.units[1].data, concat({moof2, mdat2}));
}

TEST(fmp4_splitter, after_a_reset_the_init_segment_comes_again) {
  unit_recorder rec;
  fmp4_splitter s(rec.sink());
  bytes first = concat({ftyp, moov, moof1, mdat1, moof2});
  s.write(0, first.data(), first.size());
  // The reset falls while moof2 still waits for its mdat.
  s.reset();
  bytes again = concat({ftyp, moov, moof2, mdat2});
  s.write(0, again.data(), again.size());
  EXPECT_EQ(rec.kinds(), (std::vector<int>{3, 1, 3, 1}));
  EXPECT_EQ(rec.units[2].data, concat({ftyp, moov}));
}

// The real mp4 muxer with the options of the fmp4 output: every byte of its
// output comes out again, as one init segment and then whole fragments.
TEST(fmp4_splitter, cuts_what_the_mp4_muxer_writes) {
  std::string dir = make_temp_dir("fmp4");
  std::string file = dir + "/out.mp4";
  std::string log;
  // Key frames come at least every 25 frames, one second, before the 1.2 s fragment limit is
  // reached. Leaving out the sidx and the trailer matters: the splitter skips boxes between
  // fragments, so the rebuilt bytes would no longer equal the file.
  int rc = run_and_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v", "libx264", "-g", "25", "-movflags",
                            "frag_keyframe+dash+delay_moov+skip_sidx+skip_trailer", "-frag_size", "10485760",
                            "-frag_duration", "1200000", "-f", "mp4", file},
                           log);
  ASSERT_EQ(rc, 0) << log;
  std::string content = read_whole_file(file);
  bytes stream(content.begin(), content.end());
  ASSERT_GT(stream.size(), 1000u);

  unit_recorder rec;
  fmp4_splitter s(rec.sink());
  feed_in_pieces(stream, 8192, [&](const uint8_t* p, size_t n) { s.write(0, p, n); });
  ASSERT_GE(rec.units.size(), 4u);
  EXPECT_EQ(rec.units[0].kind, unit_header);
  // The type follows the 4-byte size.
  EXPECT_EQ(std::memcmp(rec.units[0].data.data() + 4, "ftyp", 4), 0);
  bytes rebuilt;
  for (size_t i = 0; i < rec.units.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(rec.units[i].kind, unit_key);
      EXPECT_EQ(std::memcmp(rec.units[i].data.data() + 4, "moof", 4), 0);
    }
    rebuilt.insert(rebuilt.end(), rec.units[i].data.begin(), rec.units[i].data.end());
  }
  EXPECT_EQ(rebuilt, stream);
  remove_tree(dir);
}

}  // namespace
