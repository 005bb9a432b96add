// What a late fMP4 client needs from the boxes: the tracks, the fragments it
// may start at, and a timeline of its own written into its copies.
#include "outputs/fmp4_fragment.h"
#include "core/big_endian.h"
#include "tests/publish/fmp4_clip.h"
#include "tests/publish/fmp4_walk.h"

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
      EXPECT_EQ(timeline.rewrite(copy.data(), copy.size(), original, init_), copy.size());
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
      timeline.rewrite(b.data(), b.size(), f, init);
    }

    bytes opening = one_track_fragment(1, 0, {512, 512});
    fmp4_fragment first = read_fmp4_fragment(opening.data(), opening.size(), init);
    timeline.carry_on(first, init);
    timeline.rewrite(opening.data(), opening.size(), first, init);
    EXPECT_EQ(read_fmp4_fragment(opening.data(), opening.size(), init).trafs[0].decode_time, r.next_at);
  }
}

// A fragment as the fmp4 output writes one, with its media: per traf a
// tfhd whose data counts from the moof, a 64-bit tfdt and a trun with each
// sample's duration and size and the data offset; the mdat holds the
// samples in order.
struct traf_of {
  uint32_t track;
  uint32_t decode_time;
  std::vector<uint32_t> durations;
  std::vector<std::string> samples;
  // The tfhd gives the first sample's duration and size for all, and the
  // trun only the data offset.
  bool by_defaults = false;
};
bytes fragment_of(const std::vector<traf_of>& trafs) {
  auto add32 = [](bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
  };
  auto box = [&](const char* type, const bytes& body) {
    bytes out;
    add32(out, uint32_t(8 + body.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  bytes mdat;
  bytes moof_body = box("mfhd", {0, 0, 0, 0, 0, 0, 0, 1});
  std::vector<size_t> offsets;  // of each trun's data offset in moof_body
  for (const traf_of& t : trafs) {
    bytes tfhd, tfdt, trun;
    add32(tfhd, t.by_defaults ? 0x020018 : 0x020000);  // default-base-is-moof, with the defaults
    add32(tfhd, t.track);
    if (t.by_defaults) {
      add32(tfhd, t.durations[0]);
      add32(tfhd, uint32_t(t.samples[0].size()));
    }
    add32(tfdt, 0x01000000);
    add32(tfdt, 0);
    add32(tfdt, t.decode_time);
    add32(trun, t.by_defaults ? 0x001 : 0x301);  // data offset, sample durations and sizes
    add32(trun, uint32_t(t.durations.size()));
    add32(trun, uint32_t(mdat.size()));  // from the mdat's first byte for now
    for (size_t i = 0; i < t.durations.size(); ++i) {
      if (!t.by_defaults) {
        add32(trun, t.durations[i]);
        add32(trun, uint32_t(t.samples[i].size()));
      }
      mdat.insert(mdat.end(), t.samples[i].begin(), t.samples[i].end());
    }
    bytes traf = concat({box("tfhd", tfhd), box("tfdt", tfdt), box("trun", trun)});
    offsets.push_back(moof_body.size() + 8 + traf.size() - (trun.size() - 8));
    moof_body = concat({moof_body, box("traf", traf)});
  }
  bytes moof = box("moof", moof_body);
  for (size_t at : offsets) {
    const uint32_t from_mdat = be32(moof.data() + 8 + at);
    put32(moof.data() + 8 + at, uint32_t(moof.size() + 8 + from_mdat));
  }
  return concat({moof, box("mdat", mdat)});
}

// One client's timeline over fragments of pictures (track 1, 12800 a
// second) and sound (track 2, 48 kHz): send rewrites a fragment as the
// client gets it, its moof edited and its mdat behind it.
struct client_of_two_tracks {
  fmp4_init init;
  fmp4_timeline timeline;
  client_of_two_tracks() {
    init.ok = true;
    init.tracks.resize(2);
    init.tracks[0].id = 1;
    init.tracks[0].timescale = 12800;
    init.tracks[0].video = true;
    init.tracks[1].id = 2;
    init.tracks[1].timescale = 48000;
  }
  fmp4_fragment send(bytes& b, bool first_of_container, bool first_of_client) {
    fmp4_fragment f = read_fmp4_fragment(b.data(), b.size(), init);
    EXPECT_TRUE(f.ok);
    if (first_of_client) timeline.start(f, init);
    else if (first_of_container) timeline.carry_on(f, init);
    const size_t moof = be32(b.data());
    const size_t length = timeline.rewrite(b.data(), moof, f, init);
    b.erase(b.begin() + long(length), b.begin() + long(moof));
    return read_fmp4_fragment(b.data(), b.size(), init);
  }
  // The media of each sample of traf t of fragment, found by the moof's
  // numbers as a strict reader finds them.
  std::vector<std::string> samples_of(const bytes& fragment, const fmp4_fragment::traf& t) const {
    std::string fault;
    std::vector<std::string> media;
    for (const walked_traf& w : walk_fragment(fragment, init, fault))
      if (w.track == t.track_id)
        for (const walked_sample& s : w.samples) media.emplace_back(s.media.begin(), s.media.end());
    EXPECT_EQ(fault, "");
    return media;
  }
};

// A new container whose sound starts half a second before its first
// picture, more than a fragment of it: the client gets none of that sound
// that would start before the last container's sound ends. A traf wholly
// before it stays in its moof without samples, one partly before loses its
// first samples and starts where the first it kept does, and every sample
// left, picture or sound, reads its own media; whether the sound's trun
// gives each sample its duration and size, or the traf gives them once.
TEST(fmp4_timeline_carry_on, sound_before_the_last_sound_ends_leaves_the_moof_with_its_media) {
  for (bool by_defaults : {false, true}) {
    SCOPED_TRACE(by_defaults ? "the traf's defaults" : "each sample its own");
    client_of_two_tracks client;
    // The last container: a picture (40 ms) and two sound frames (42.7 ms).
    bytes last = fragment_of({{1, 0, {512}, {"picture 0"}}, {2, 0, {1024, 1024}, {"a0", "a1"}, by_defaults}});
    client.send(last, true, true);
    // The next one's first picture at 0.5 s of its own time, its sound from 0.
    std::vector<std::string> later_sound;
    for (int k = 0; k < 24; ++k) later_sound.push_back((k < 10 ? "c0" : "c") + std::to_string(k));
    bytes first = fragment_of(
        {{1, 6400, {512}, {"picture 1"}}, {2, 0, {1024, 1024, 1024}, {"b0", "b1", "b2"}, by_defaults}});
    bytes second = fragment_of(
        {{1, 6912, {512}, {"picture 2"}}, {2, 3072, std::vector<uint32_t>(24, 1024), later_sound, by_defaults}});
    const fmp4_fragment one = client.send(first, true, false), two = client.send(second, false, false);

    // The pictures a step apart; the sound from 0.5 s of its own time on
    // went 0.46 s earlier, with the pictures: from its 21st frame of the
    // second fragment, the first at or after 42.7 ms.
    ASSERT_TRUE(one.ok && two.ok);
    ASSERT_EQ(one.trafs.size(), 2u);
    EXPECT_EQ(one.trafs[0].decode_time, 512u);
    EXPECT_EQ(client.samples_of(first, one.trafs[0]), std::vector<std::string>{"picture 1"});
    EXPECT_EQ(one.trafs[1].samples, 0u);
    EXPECT_EQ(client.samples_of(first, one.trafs[1]), std::vector<std::string>{});
    ASSERT_EQ(two.trafs.size(), 2u);
    EXPECT_EQ(two.trafs[0].decode_time, 1024u);
    EXPECT_EQ(client.samples_of(second, two.trafs[0]), std::vector<std::string>{"picture 2"});
    EXPECT_EQ(two.trafs[1].decode_time, 2496u);
    EXPECT_EQ(client.samples_of(second, two.trafs[1]), (std::vector<std::string>{"c21", "c22", "c23"}));
  }
}

// The sound a client keeps of a trimmed traf sets where the sound after it
// belongs, by the samples kept alone: a longer sample left out does not
// stretch it, and the next container's sound that starts where the kept
// sound ends is kept.
TEST(fmp4_timeline_carry_on, a_trimmed_traf_ends_where_the_sound_it_kept_ends) {
  client_of_two_tracks client;
  // Two sound frames after the first picture: the sound sent ends at 2048.
  bytes a = fragment_of({{1, 0, {512}, {"picture 0"}}, {2, 0, {1024, 1024}, {"a0", "a1"}}});
  client.send(a, true, true);
  // The next container's picture follows at 512 (in the picture's units),
  // which puts its sound's decode time 20032 at -2048: its first two frames,
  // a long one among them, start before 2048 and go.
  bytes b = fragment_of(
      {{1, 6400, {512}, {"picture 1"}}, {2, 20032, {3072, 1024, 1024, 1024}, {"b0", "b1", "b2", "b3"}}});
  const fmp4_fragment trimmed = client.send(b, true, false);
  ASSERT_EQ(trimmed.trafs.size(), 2u);
  ASSERT_EQ(client.samples_of(b, trimmed.trafs[1]), (std::vector<std::string>{"b2", "b3"}));
  EXPECT_EQ(trimmed.trafs[1].decode_time, 2048u);
  // A third container, placed the same way, at 1024: its sound at 24256
  // starts at 4096, where the kept sound ends.
  bytes c = fragment_of({{1, 6400, {512}, {"picture 2"}}, {2, 24256, {1024, 1024, 1024}, {"c0", "c1", "c2"}}});
  const fmp4_fragment next = client.send(c, true, false);
  ASSERT_EQ(next.trafs.size(), 2u);
  EXPECT_EQ(next.trafs[0].decode_time, 1024u);
  EXPECT_EQ(next.trafs[1].decode_time, 4096u);
  EXPECT_EQ(client.samples_of(c, next.trafs[1]), (std::vector<std::string>{"c0", "c1", "c2"}));
}

}  // namespace
