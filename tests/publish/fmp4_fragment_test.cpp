// What a late fMP4 client needs from the boxes: the tracks, the fragments it
// may start at, and a timeline of its own written into its copies.
#include "outputs/fmp4_fragment.h"
#include "tests/publish/fmp4_clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

class fmp4_fragment_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    units_ = new std::vector<bytes>(make_fmp4_units(error));
    error_ = new std::string(error);
  }
  void SetUp() override {
    ASSERT_GT(units_->size(), 5u) << *error_;
    init_ = read_fmp4_init(units_->at(0).data(), units_->at(0).size());
    ASSERT_TRUE(init_.ok);
  }
  fmp4_fragment fragment(size_t i) const {
    return read_fmp4_fragment(units_->at(i).data(), units_->at(i).size(), init_);
  }
  // A traf's decode time in seconds.
  double seconds(const fmp4_fragment::traf& t) const {
    return double(t.decode_time) / init_.track(t.track_id)->timescale;
  }
  static std::vector<bytes>* units_;
  static std::string* error_;
  fmp4_init init_;
};
std::vector<bytes>* fmp4_fragment_test::units_ = nullptr;
std::string* fmp4_fragment_test::error_ = nullptr;

TEST_F(fmp4_fragment_test, the_init_segment_names_a_video_and_an_audio_track) {
  ASSERT_EQ(init_.tracks.size(), 2u);
  EXPECT_TRUE(init_.tracks[0].video);
  EXPECT_EQ(init_.tracks[0].id, 1u);
  EXPECT_FALSE(init_.tracks[1].video);
  EXPECT_EQ(init_.tracks[1].timescale, 48000u);
  EXPECT_FALSE(read_fmp4_init(units_->at(1).data(), units_->at(1).size()).ok) << "a fragment is no init segment";
}

// Fragments are cut at key pictures and after 1.2 s: a client may start only
// at those whose first picture is a key picture, wherever the muxer put the
// flag that says so (the first-sample flags, or the fragment's defaults).
TEST_F(fmp4_fragment_test, a_start_point_is_a_fragment_that_begins_with_a_key_picture) {
  int starts = 0, others = 0;
  for (size_t i = 1; i < units_->size(); ++i) {
    fmp4_fragment f = fragment(i);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.trafs.size(), 2u);
    long picture = std::lround(seconds(f.trafs[0]) * fmp4_clip_fps);
    bool key = picture % fmp4_clip_gop == 0;
    EXPECT_EQ(f.starts_with_key(init_), key) << "fragment " << i << " starts at picture " << picture;
    (key ? starts : others)++;
  }
  EXPECT_GT(starts, 1);
  EXPECT_GT(others, 1);
  // Without the init segment nothing is known: every fragment may start.
  fmp4_init unknown;
  EXPECT_TRUE(read_fmp4_fragment(units_->at(2).data(), units_->at(2).size(), unknown).starts_with_key(unknown));
}

// A client starting at any start point gets fragments numbered from 1 whose
// earliest track starts at 0; the other track keeps its distance to it, and
// each fragment lies as far after the first as it did in the stream.
TEST_F(fmp4_fragment_test, a_timeline_starts_at_zero_and_keeps_the_tracks_apart) {
  for (size_t first = 1; first < units_->size(); ++first) {
    fmp4_fragment start = fragment(first);
    if (!start.starts_with_key(init_)) continue;
    SCOPED_TRACE(first);
    fmp4_timeline timeline;
    timeline.start(start, init_);
    double earliest = std::min(seconds(start.trafs[0]), seconds(start.trafs[1]));
    for (size_t i = first; i < units_->size(); ++i) {
      fmp4_fragment original = fragment(i);
      bytes copy = units_->at(i);
      timeline.rewrite(copy.data(), original, init_);
      fmp4_fragment rewritten = read_fmp4_fragment(copy.data(), copy.size(), init_);
      ASSERT_EQ(rewritten.trafs.size(), 2u);
      EXPECT_EQ(copy[rewritten.sequence_at + 3], uint8_t(i - first + 1));
      for (size_t t = 0; t < 2; ++t) {
        // One tick of the track's clock at most, from rounding the origin.
        EXPECT_NEAR(seconds(rewritten.trafs[t]), seconds(original.trafs[t]) - earliest,
                    1.0 / init_.track(original.trafs[t].track_id)->timescale);
      }
      if (i == first) {
        EXPECT_EQ(std::min(rewritten.trafs[0].decode_time, rewritten.trafs[1].decode_time), 0u);
      }
      // Only numbers in the moof changed: the mdat is the same bytes.
      const bytes& unit = units_->at(i);
      size_t moof = (size_t(unit[0]) << 24) | (size_t(unit[1]) << 16) | (size_t(unit[2]) << 8) | unit[3];
      EXPECT_TRUE(std::equal(copy.begin() + long(moof), copy.end(), unit.begin() + long(moof)));
    }
  }
}

// A fragment of one track: mfhd, then a traf with a 64-bit tfdt and a trun
// that gives every sample its duration.
bytes one_track_fragment(uint32_t track, uint32_t decode_time, const std::vector<uint32_t>& durations) {
  auto be32 = [](bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
  };
  auto box = [&](const char* type, const bytes& body) {
    bytes out;
    be32(out, uint32_t(8 + body.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  bytes mfhd, tfhd, tfdt, trun;
  be32(mfhd, 0);
  be32(mfhd, 1);
  be32(tfhd, 0x020000);  // default-base-is-moof
  be32(tfhd, track);
  be32(tfdt, 0x01000000);
  be32(tfdt, 0);
  be32(tfdt, decode_time);
  be32(trun, 0x100);  // sample durations only
  be32(trun, uint32_t(durations.size()));
  for (uint32_t d : durations) be32(trun, d);
  bytes traf = box("tfhd", tfhd), more = box("tfdt", tfdt), last = box("trun", trun);
  traf.insert(traf.end(), more.begin(), more.end());
  traf.insert(traf.end(), last.begin(), last.end());
  bytes moof = box("mfhd", mfhd), t = box("traf", traf);
  moof.insert(moof.end(), t.begin(), t.end());
  bytes out = box("moof", moof), mdat = box("mdat", {});
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

// A container's closing picture is written shorter than a picture's step;
// the next container's first picture still comes a whole step after it (the
// longest sample of the closing fragment, or of the one before when the
// closing one has a single sample), never closer.
TEST(fmp4_timeline_carry_on, the_next_container_starts_a_whole_step_after_the_closing_sample) {
  fmp4_init init;
  init.ok = true;
  fmp4_track video;
  video.id = 1;
  video.timescale = 15360;
  video.video = true;
  init.tracks.push_back(video);
  struct row {
    std::vector<uint32_t> before;   // an earlier fragment's sample durations, if any
    std::vector<uint32_t> closing;  // the last fragment's
    uint64_t next_at;               // where the next container's first sample goes
  };
  const row rows[] = {
      {{}, {512, 512, 448}, 1536},  // a shortened closing picture
      {{}, {512, 512, 512}, 1536},
      {{}, {512, 530, 448}, 1572},  // a longer step of the capture clock: that one
      {{512, 512}, {448}, 1536},    // a closing fragment of one picture
      {{}, {448}, 448},             // nothing longer to go by
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.next_at);
    fmp4_timeline timeline;
    std::vector<bytes> old_container;
    uint32_t at = 0;
    for (const auto* durations : {&r.before, &r.closing}) {
      if (durations->empty()) continue;
      old_container.push_back(one_track_fragment(1, at, *durations));
      for (uint32_t d : *durations) at += d;
    }
    for (size_t i = 0; i < old_container.size(); ++i) {
      bytes& b = old_container[i];
      fmp4_fragment f = read_fmp4_fragment(b.data(), b.size(), init);
      ASSERT_TRUE(f.ok);
      ASSERT_EQ(f.trafs.size(), 1u);
      if (i == 0) timeline.start(f, init);
      timeline.rewrite(b.data(), f, init);
    }

    bytes opening = one_track_fragment(1, 0, {512, 512});
    fmp4_fragment first = read_fmp4_fragment(opening.data(), opening.size(), init);
    timeline.carry_on(first, init);
    timeline.rewrite(opening.data(), first, init);
    EXPECT_EQ(read_fmp4_fragment(opening.data(), opening.size(), init).trafs[0].decode_time, r.next_at);
  }
}

}  // namespace
