// The capture loop's assembly buffer: JPEG pictures handed over in blocks that
// a sink may keep, and never written again while it does.
#include "capture/frame_assembler.h"
#include "capture/frame_router.h"
#include "capture/frame_sink.h"
#include "core/codec/nal_scan.h"
#include "core/startup_gate.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// What the snapshot cache and its connections do with a kept picture: the
// cache holds the newest, a queued snapshot holds an older one for a while.
varn::shared_buffer cached;        // stream 4's
varn::shared_buffer cached_other;  // stream 5's
std::vector<varn::shared_buffer> queued;
std::vector<std::string> kept_as_delivered;
int copies_asked = 0;

std::string text_of(const varn::shared_buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class frame_assembler_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_outputs_ = *current_frame_sink(frame_sink_place::outputs);
    saved_web_ = *current_frame_sink(frame_sink_place::web);
    install_frame_sink(frame_sink_place::outputs, frame_sink{});
    install_frame_sink(frame_sink_place::web, keeping_sink(true));
    cached = varn::shared_buffer();
    cached_other = varn::shared_buffer();
    queued.clear();
    kept_as_delivered.clear();
    copies_asked = 0;
    startup_gate.store(false);
    startup_frame_count.store(100);
  }
  void TearDown() override {
    discard_pending_frame();
    cached = varn::shared_buffer();
    cached_other = varn::shared_buffer();
    queued.clear();
    install_frame_sink(frame_sink_place::outputs, saved_outputs_);
    install_frame_sink(frame_sink_place::web, saved_web_);
    host_fixture::TearDown();
  }

  static void piece(int stream, int codec, const std::string& bytes, int kind, bool start) {
    assemble_frame(stream, codec, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kind, 0,
                   start ? 1 : 0);
  }
  // A stream 0 picture in two pieces, a JPEG of stream 4 and one of stream
  // 5; each is delivered by the next picture's start.
  static void round(int i, const std::string& jpeg) {
    piece(0, codec_id_h264, std::string(3000 + 500 * (i % 4), 'h'), frame_kind_delta, true);
    piece(0, codec_id_h264, std::string(700, 'i'), frame_kind_delta, false);
    piece(4, codec_id_mjpeg, jpeg, frame_kind_mjpeg, true);
    piece(5, codec_id_mjpeg, std::string(200 + i, 'o'), frame_kind_mjpeg, true);
  }

  // The web server's record: keeps the block it is offered, or (keep false,
  // or no block) asks for a copy.
  static frame_sink keeping_sink(bool keep) {
    frame_sink web;
    web.jpeg = [keep](int stream, int, const uint8_t*, size_t, int, uint64_t, const varn::shared_buffer* block) {
      if (!keep || !block) {
        ++copies_asked;
        return;
      }
      if (stream != 4) {
        cached_other = *block;
        return;
      }
      cached = *block;
      kept_as_delivered.push_back(text_of(*block));
    };
    return web;
  }

  frame_sink saved_outputs_;
  frame_sink saved_web_;
};

}  // namespace

// JPEGs of growing, shrinking and equal size between pictures of another
// stream; some are still queued on a connection while newer ones arrive.
// Every kept picture keeps its bytes, and the cache always has the newest.
TEST_F(frame_assembler_test, kept_jpeg_blocks_are_never_written_while_held) {
  const std::vector<size_t> sizes = {400, 6000, 90, 90, 12000, 3000, 3000, 50, 8000, 700};
  std::vector<std::string> pictures;
  for (size_t i = 0; i < sizes.size(); ++i) pictures.push_back(std::string(sizes[i], char('A' + i)));
  for (size_t i = 0; i < pictures.size(); ++i) {
    round(int(i), pictures[i]);
    ASSERT_EQ(text_of(cached), pictures[i]) << i;
    if (i % 3 == 0) queued.push_back(cached);  // a snapshot taken now is written later
  }
  piece(0, codec_id_h264, "next", frame_kind_delta, true);
  EXPECT_EQ(text_of(cached), pictures.back());
  EXPECT_EQ(text_of(cached_other), std::string(200 + pictures.size() - 1, 'o'));
  EXPECT_EQ(kept_as_delivered, pictures);
  EXPECT_EQ(copies_asked, 0);
  ASSERT_EQ(queued.size(), 4u);
  for (size_t q = 0; q < queued.size(); ++q) EXPECT_EQ(text_of(queued[q]), pictures[3 * q]) << q;

  // A discarded loop leaves the cached picture as it was.
  piece(4, codec_id_mjpeg, "unfinished", frame_kind_mjpeg, true);
  discard_pending_frame();
  piece(0, codec_id_h264, "after", frame_kind_delta, true);
  EXPECT_EQ(text_of(cached), pictures.back());
}

// Once nothing else holds them, each stream's JPEG blocks take turns with
// its cache entry: no block per picture.
TEST_F(frame_assembler_test, jpeg_blocks_take_turns_when_nobody_else_holds_them) {
  std::set<const varn::buffer*> blocks;
  for (int i = 0; i < 12; ++i) {
    round(i, std::string(1000 + 10 * i, char('a' + i)));
    blocks.insert(cached.payload.get());
  }
  EXPECT_LE(blocks.size(), 2u);
}

// Without a keeping sink a JPEG is lent as before.
TEST_F(frame_assembler_test, jpeg_is_lent_when_no_sink_keeps_it) {
  install_frame_sink(frame_sink_place::web, keeping_sink(false));
  round(0, "JPEG");
  piece(0, codec_id_h264, "next", frame_kind_delta, true);
  EXPECT_EQ(copies_asked, 2);  // both streams' JPEGs
  EXPECT_EQ(cached.size(), 0u);
}
