// FLV splitter: the header block for late clients, tag kinds, tags cut across writes.
#include "core/config/config.h"
#include "outputs/flv_splitter.h"
#include "outputs/server_sinks.h"
#include "tests/publish/unit_recorder.h"

#include <gtest/gtest.h>

namespace {

// Builds small FLV streams by hand, feeds them to the splitter and compares the units a recorder
// receives. A stream is the file header, a script tag, the sequence headers and then media tags;
// the splitter joins everything up to the last expected sequence header into one unit of kind 3,
// then delivers each media tag as kind 1 (key picture), 0 (delta) or 2 (audio). Which sequence
// headers it expects follows from the process-wide configuration, so a test calls configure before
// its first write. The last test goes through the process-wide splitters and the HTTP hook
// instead.
bytes flv_header() { return {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}; }

bytes flv_tag(uint8_t type, const bytes& payload, uint32_t ts = 0) {
  uint32_t n = uint32_t(payload.size());
  // The timestamp is not plain big-endian: its low 24 bits come first and its top byte follows as
  // an extension. The last three bytes are the stream id, 0 in FLV.
  bytes t = {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
             uint8_t(ts >> 24), 0, 0, 0};
  t.insert(t.end(), payload.begin(), payload.end());
  // The trailing size counts the 11-byte tag header and the payload but not itself: a payload of
  // 300 gives 311, and the whole tag takes 315 bytes.
  uint32_t prev = n + 11;
  t.insert(t.end(), {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)});
  return t;
}

const bytes script = flv_tag(18, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'});
// In the sequence headers the second payload byte is 0, which sets them apart from media tags of
// the same type.
const bytes video_seq = flv_tag(9, {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f});
const bytes audio_seq = flv_tag(8, {0xaf, 0, 0x11, 0x90});
// Filling the payload with 0x17 marks a key picture in the first byte and keeps the second from
// being 0, so this is not taken for a sequence header.
const bytes key_pic = flv_tag(9, bytes(300, 0x17), 40);
const bytes delta_pic = flv_tag(9, bytes(120, 0x27), 80);
const bytes audio_frame = flv_tag(8, {0xaf, 1, 0x21, 0x10, 0x04}, 60);

class flv_splitter_test : public ::testing::Test {
 protected:
  // The order here is the one TearDown reads back by index; change both together.
  void SetUp() override { saved_ = {box_cfg().audio_only, box_cfg().video_only, group_cfg().ai_samplerate}; }
  void TearDown() override {
    box_cfg().audio_only = saved_[0];
    box_cfg().video_only = saved_[1];
    group_cfg().ai_samplerate = saved_[2];
  }
  void configure(uint32_t audio_only, uint32_t video_only, uint32_t ai_samplerate) {
    box_cfg().audio_only = audio_only;
    box_cfg().video_only = video_only;
    group_cfg().ai_samplerate = ai_samplerate;
  }
  std::vector<uint32_t> saved_;
};

TEST_F(flv_splitter_test, header_block_holds_the_first_tags_the_stream_carries) {
  struct row {
    const char* name;
    uint32_t audio_only, video_only, ai_samplerate;
    bytes stream;        // what the muxer writes for that configuration
    bytes header_block;  // the kind-3 unit
    std::vector<int> tag_kinds;
  };
  // The file header's flags announce audio and video in each row, so the end of the header block
  // has to come from the configuration. In the last row neither flag is set, and only the sample
  // rate of 0 says that no audio header will come.
  const row rows[] = {
      {"audio and video", 0, 0, 48000, concat({flv_header(), script, video_seq, audio_seq, key_pic, audio_frame, delta_pic}),
       concat({flv_header(), script, video_seq, audio_seq}), {1, 2, 0}},
      {"audio_only", 1, 0, 48000, concat({flv_header(), script, audio_seq, audio_frame, audio_frame}),
       concat({flv_header(), script, audio_seq}), {2, 2}},
      {"video_only", 0, 1, 48000, concat({flv_header(), script, video_seq, key_pic, delta_pic}),
       concat({flv_header(), script, video_seq}), {1, 0}},
      {"no audio input", 0, 0, 0, concat({flv_header(), script, video_seq, key_pic}),
       concat({flv_header(), script, video_seq}), {1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    configure(r.audio_only, r.video_only, r.ai_samplerate);
    unit_recorder rec;
    flv_splitter s(rec.sink());
    s.write(4, r.stream.data(), r.stream.size());
    // The file header, script and sequence headers count as one unit together: the first row's
    // seven pieces give four units.
    ASSERT_EQ(rec.units.size(), 1 + r.tag_kinds.size());
    EXPECT_EQ(rec.units[0].kind, unit_header);
    EXPECT_EQ(rec.units[0].index, 4);
    EXPECT_EQ(rec.units[0].data, r.header_block);
    std::vector<int> all = rec.kinds();
    std::vector<int> kinds(all.begin() + 1, all.end());
    EXPECT_EQ(kinds, r.tag_kinds);
  }
}

TEST_F(flv_splitter_test, units_do_not_depend_on_how_the_writes_cut_the_stream) {
  configure(0, 0, 48000);
  bytes stream = concat({flv_header(), script, video_seq, audio_seq, key_pic, audio_frame, delta_pic, delta_pic});
  unit_recorder whole;
  flv_splitter reference(whole.sink());
  reference.write(0, stream.data(), stream.size());
  ASSERT_EQ(whole.kinds(), (std::vector<int>{3, 1, 2, 0, 0}));
  EXPECT_EQ(whole.units[1].data, key_pic);

  // Pieces smaller than the file header, tag headers cut in the middle, one
  // byte at a time, and the libavformat buffer size.
  for (size_t piece : {1, 5, 12, 13, 14, 16, 100, 8192}) {
    SCOPED_TRACE(piece);
    unit_recorder rec;
    flv_splitter s(rec.sink());
    feed_in_pieces(stream, piece, [&](const uint8_t* p, size_t n) { s.write(0, p, n); });
    EXPECT_EQ(rec.units, whole.units);
  }
}

TEST_F(flv_splitter_test, a_tag_cut_over_two_writes_is_delivered_once_after_the_second) {
  // With audio off the block is complete at video_seq; otherwise the splitter would still be
  // waiting for an audio header.
  configure(0, 1, 0);
  bytes start = concat({flv_header(), script, video_seq});
  unit_recorder rec;
  flv_splitter s(rec.sink());
  s.write(0, start.data(), start.size());
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3}));
  // 200 of the tag's 315 bytes: the tag header and part of the payload, so the length is known but
  // nothing may go out yet.
  s.write(0, key_pic.data(), 200);
  EXPECT_EQ(rec.units.size(), 1u);
  s.write(0, key_pic.data() + 200, key_pic.size() - 200);
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1}));
  EXPECT_EQ(rec.units[1].data, key_pic);
}

TEST_F(flv_splitter_test, after_a_reset_the_next_unit_is_a_fresh_header_block) {
  configure(0, 1, 0);
  unit_recorder rec;
  flv_splitter s(rec.sink());
  bytes first = concat({flv_header(), script, video_seq, key_pic});
  s.write(0, first.data(), first.size());
  s.write(0, delta_pic.data(), 50);  // half a tag, lost with the reset
  s.reset();
  // The new stream opens with its file header again. Had the 50 bytes stayed, these would be taken
  // as the rest of the old delta picture.
  bytes again = concat({flv_header(), script, video_seq, key_pic, delta_pic});
  s.write(0, again.data(), again.size());
  EXPECT_EQ(rec.kinds(), (std::vector<int>{3, 1, 3, 1, 0}));
  EXPECT_EQ(rec.units[2].data, concat({flv_header(), script, video_seq}));
}

TEST_F(flv_splitter_test, a_ring_grows_for_a_tag_larger_than_its_first_size) {
  configure(0, 1, 0);
  // 600000 is 0x0927C0, so all three bytes of the size field matter, and in pieces of 8192 the tag
  // spans more than 70 writes.
  bytes big = flv_tag(9, bytes(600000, 0x17));
  bytes stream = concat({flv_header(), script, video_seq, big});
  unit_recorder rec;
  flv_splitter s(rec.sink());
  feed_in_pieces(stream, 8192, [&](const uint8_t* p, size_t n) { s.write(0, p, n); });
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1}));
  EXPECT_EQ(rec.units[1].data, big);
}

// A tag whole in one write is lent to the sink from the writer's bytes and
// nothing of it stays; a tag cut over writes waits whole, and once it has
// gone only the memory its wait took remains, not a second copy.
TEST_F(flv_splitter_test, a_tag_is_kept_only_while_it_is_unfinished) {
  configure(0, 1, 0);
  const bytes big = flv_tag(9, bytes(600000, 0x17), 40);
  unit_recorder rec;
  flv_splitter s(rec.sink());
  bytes head = concat({flv_header(), script, video_seq});
  s.write(0, head.data(), head.size());
  // Taken after the header block has gone out, so that whatever the splitter holds from then on is
  // not charged to the tags.
  const size_t header_held = s.held_bytes();
  s.write(0, big.data(), big.size());
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1}));
  EXPECT_EQ(rec.units[1].data, big);
  EXPECT_EQ(s.held_bytes(), header_held) << "nothing of a whole tag is kept";

  feed_in_pieces(concat({big, delta_pic}), 8192, [&](const uint8_t* p, size_t n) { s.write(0, p, n); });
  ASSERT_EQ(rec.kinds(), (std::vector<int>{3, 1, 1, 0}));
  EXPECT_EQ(rec.units[2].data, big);
  EXPECT_EQ(rec.units[3].data, delta_pic);
  // The bound leaves room for a block that grew beyond the tag's size, but not for two full copies
  // of it.
  EXPECT_LT(s.held_bytes(), header_held + 2 * big.size()) << "one block for the waiting tag";
}

}  // namespace

// The process-wide splitters deliver through the frame routers.
namespace {
// record_flv has no state of its own and finds its list here. Set this before the hook is
// installed, and take the hook out before the list goes out of scope.
std::vector<delivered_unit>* routed = nullptr;
void record_flv(int stream, const uint8_t* data, size_t len, int kind, follow_on) {
  routed->push_back({stream, kind, bytes(data, data + len)});
}
}  // namespace

TEST_F(flv_splitter_test, stream_splitters_reach_the_http_flv_hook_and_reset_by_index) {
  configure(0, 1, 0);
  std::vector<delivered_unit> got;
  routed = &got;
  http_sinks saved = *current_http_sinks();
  http_sinks web = saved;
  web.push_flv = record_flv;
  install_http_sinks(web);
  // These splitters outlive a single test, so bytes or a finished header block from earlier use
  // must go before the first write.
  reset_flv_splitters();

  bytes head = concat({flv_header(), script, video_seq});
  avio_write_flv(2, head.data(), int(head.size()));
  avio_write_flv(9, head.data(), int(head.size()));  // no such stream
  avio_write_flv(0, head.data(), int(head.size()));
  avio_write_flv(0, key_pic.data(), 100);
  // The reset drops stream 0's 100 waiting bytes, so the next write gives it a second header
  // block. Stream 2 keeps its state, and its key picture comes out with no new header before it.
  reset_flv_splitter(12);  // out of range: stream 0
  avio_write_flv(0, head.data(), int(head.size()));
  avio_write_flv(2, key_pic.data(), int(key_pic.size()));

  // The hooks go back before the check, while got still exists.
  install_http_sinks(saved);
  reset_flv_splitters();
  std::vector<std::pair<int, int>> seen;
  for (const auto& u : got) seen.push_back({u.index, u.kind});
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 3}, {0, 3}, {0, 3}, {2, 1}}));
}
