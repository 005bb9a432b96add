// Output slots open on the first opening frame, pause after a failed open and close on teardown.
#include <gtest/gtest.h>

#include "outputs/hls_segment_buffer.h"
#include "outputs/muxer_manager.h"
#include "outputs/output_types.h"
#include "outputs/record/record_status.h"
#include "outputs/server_sinks.h"
#include "outputs/mpegts/ts_format.h"
#include "tests/outputs/outputs_fixture.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

const std::vector<uint8_t> block = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4};
const std::vector<uint8_t> picture = {0, 0, 0, 1, 0x65, 9, 9, 9, 9};

struct step {
  int kind;
  int expect;  // result of write_video
};

struct slot_case {
  const char* name;
  muxer_params params;
  int open_result;
  int write_result;
  std::vector<step> steps;
  int opens;
  std::vector<int> written;
};

std::vector<step> repeat(step s, int n) { return std::vector<step>(size_t(n), s); }

std::vector<step> join(std::initializer_list<std::vector<step>> parts) {
  std::vector<step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

muxer_params with(muxer_params p, void (*change)(muxer_params&)) {
  change(p);
  return p;
}

const slot_case slot_cases[] = {
    {"a delta picture before the first block opens nothing", usable_params(output_flv), 0, 0,
     {{0, -1}, {1, -1}}, 0, {}},
    {"the block opens and is not written; pictures after it are", usable_params(output_flv), 0, 0,
     {{2, 0}, {1, 0}, {0, 0}, {2, 0}, {1, 0}}, 1, {1, 0, 1}},
    {"a failed open skips the next 20 blocks and tries the 21st", usable_params(output_flv), -1, 0,
     join({{{2, -1}}, repeat({2, -1}, 20), {{2, -1}}}), 2, {}},
    {"an MJPEG picture opens the output and is not written", with(usable_params(output_rtp_video), [](muxer_params& p) {
       p.video_codec = codec_id_mjpeg;
     }),
     0, 0, {{10, 0}, {10, 0}, {10, 0}}, 1, {10, 10}},
    {"a failed write closes; pictures are refused until the next block", usable_params(output_flv), 0, -5,
     {{2, 0}, {1, -5}, {0, -1}, {2, 0}}, 2, {1}},
    {"a disabled output refuses everything", with(usable_params(output_flv), [](muxer_params& p) { p.enable = 0; }),
     0, 0, {{2, -1}, {1, -1}}, 0, {}},
    {"FLV refuses H.265 without trying to open", with(usable_params(output_flv), [](muxer_params& p) {
       p.video_codec = codec_id_h265;
     }),
     0, 0, join({repeat({2, -1}, 25), {{1, -1}}}), 0, {}},
    {"an RTMP push refuses H.265 too", with(usable_params(output_rtmp), [](muxer_params& p) {
       p.video_codec = codec_id_h265;
     }),
     0, 0, {{2, -1}}, 0, {}},
    {"the RTSP push carries H.265", with(usable_params(output_rtsp), [](muxer_params& p) {
       p.video_codec = codec_id_h265;
     }),
     0, 0, {{2, 0}, {1, 0}}, 1, {1}},
};

class slot_opening : public fake_muxer_fixture {};

TEST_F(slot_opening, follows_the_table_of_cases) {
  for (const auto& c : slot_cases) {
    SCOPED_TRACE(c.name);
    fake_log() = fake_muxer_log{};
    fake_log().open_result = c.open_result;
    fake_log().write_result = c.write_result;
    {
      muxer_slot slot;
      slot.set_params(c.params);
      int64_t pts = 900000;
      int n = 0;
      for (const auto& s : c.steps) {
        const auto& bytes = s.kind == 2 ? block : picture;
        EXPECT_EQ(slot.write_video(bytes.data(), bytes.size(), s.kind, pts), s.expect) << "step " << n;
        pts += 3000;
        ++n;
      }
      EXPECT_EQ(fake_log().opens, c.opens);
      EXPECT_EQ(fake_log().written_kinds, c.written);
    }
    EXPECT_EQ(fake_log().live, 0);
  }
}

// The HTTP-FLV and HTTP fMP4 outputs of a picture stream mux only while
// someone takes their bytes: a block and two pictures with nobody watching,
// then a client (whose first delta picture must wait for a block), then the
// client leaves.
size_t watching = 0;

TEST_F(slot_opening, outputs_nobody_watches_stay_closed_until_a_client_comes) {
  struct row {
    const char* name;
    int type;
    int audio_only;
    uint32_t record_type;
    int opens;
    std::vector<int> written;
    int live_at_end;
  };
  const row rows[] = {
      {"HTTP-FLV", output_flv, 0, 0, 1, {1, 0}, 0},
      {"HTTP fMP4", output_fmp4, 0, 0, 1, {1, 0}, 0},
      {"HTTP fMP4 the recorder reads", output_fmp4, 0, output_fmp4, 1, {1, 0, 0, 1, 0, 0}, 1},
      {"audio-only HTTP-FLV, which starts at any audio tag", output_flv, 1, 0, 1, {1, 0, 0, 1, 0, 0}, 1},
      {"MPEG-TS, which feeds more than its clients", output_ts, 0, 0, 1, {1, 0, 0, 1, 0, 0}, 1},
  };
  http_sinks web;
  web.flv_clients = web.fmp4_clients = [](int) { return watching; };
  install_http_sinks(web);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_log() = fake_muxer_log{};
    box_cfg().file_record_type = r.record_type;
    muxer_params p = usable_params(r.type);
    p.audio_only = r.audio_only;
    p.audio_enabled = r.audio_only;
    {
      muxer_slot slot;
      slot.set_params(p);
      int64_t pts = 900000;
      auto write = [&](int kind) {
        const auto& bytes = kind == 2 ? block : picture;
        pts += 3000;
        return slot.write_video(bytes.data(), bytes.size(), kind, pts);
      };
      watching = 0;
      for (int kind : {2, 1, 0}) EXPECT_EQ(write(kind), 0) << "kind " << kind;
      watching = 1;
      write(0);
      for (int kind : {2, 1, 0}) EXPECT_EQ(write(kind), 0) << "kind " << kind;
      watching = 0;
      write(0);
      EXPECT_EQ(fake_log().opens, r.opens);
      EXPECT_EQ(fake_log().written_kinds, r.written);
      EXPECT_EQ(fake_log().live, r.live_at_end);
      EXPECT_EQ(slot.is_open(), r.live_at_end == 1);
    }
    EXPECT_EQ(fake_log().live, 0);
  }
  install_http_sinks(http_sinks{});
}

TEST_F(slot_opening, hands_the_block_to_open_as_extradata_with_the_aac_config) {
  muxer_slot slot;
  slot.set_params(usable_params(output_flv));
  ASSERT_EQ(slot.write_video(block.data(), block.size(), 2, 90000), 0);
  EXPECT_EQ(fake_log().last_params.video_extradata, block);
  // AAC-LC, 48000 Hz (index 3), two channels.
  EXPECT_EQ(fake_log().last_params.audio_extradata, (std::vector<uint8_t>{0x11, 0x90}));
}

TEST_F(slot_opening, sends_an_rtp_key_picture_as_one_unit_of_sets_sei_and_every_slice) {
  const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};
  const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  // Two SEI units: a picture's labels and its timing both travel.
  const std::vector<uint8_t> sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0, 0, 0, 1, 0x06, 0x01, 0x01, 0x22, 0x80};
  const std::vector<uint8_t> slices = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0, 0, 0, 1, 0x65, 0x00, 0x10, 0x21, 0x43};
  std::vector<uint8_t> au;
  for (const auto* part : {&sps, &pps, &sei, &slices}) au.insert(au.end(), part->begin(), part->end());

  muxer_slot slot;
  slot.set_params(usable_params(output_rtp_video));
  ASSERT_EQ(slot.write_video(block.data(), block.size(), 2, 90000), 0);
  EXPECT_EQ(slot.write_video(au.data(), au.size(), 1, 90000), 0);
  EXPECT_EQ(fake_log().written_data, (std::vector<std::vector<uint8_t>>{au}));
  EXPECT_EQ(fake_log().written_kinds, (std::vector<int>{1}));
}

TEST_F(slot_opening, an_rtp_key_picture_without_sei_still_sends_sets_and_slice) {
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  muxer_slot slot;
  slot.set_params(usable_params(output_rtp_video));
  ASSERT_EQ(slot.write_video(block.data(), block.size(), 2, 90000), 0);
  EXPECT_EQ(slot.write_video(au.data(), au.size(), 1, 90000), 0);
  EXPECT_EQ(fake_log().written_data, (std::vector<std::vector<uint8_t>>{au}));
}

std::vector<varn::shared_buffer>* segments_seen = nullptr;

// The HLS segments the web server would be handed, while it lives.
struct hls_segments_caught {
  std::vector<varn::shared_buffer> segments;
  http_sinks saved = *current_http_sinks();
  hls_segments_caught() {
    segments_seen = &segments;
    http_sinks web = saved;
    web.push_hls_segment = [](int, const varn::shared_buffer& s) { segments_seen->push_back(s); };
    install_http_sinks(web);
  }
  ~hls_segments_caught() { install_http_sinks(saved); }
};

TEST_F(slot_opening, cuts_hls_segments_on_the_first_block_after_the_segment_time) {
  box_cfg().hls_splitter_time = 2;
  hls_segments_caught caught;
  std::vector<varn::shared_buffer>& segments = caught.segments;

  muxer_slot slot;
  slot.set_params(usable_params(output_hls_ts));
  // Key pictures every second: every second block ends a segment.
  for (int second = 0; second < 7; ++second) {
    int64_t pts = 1000000 + int64_t(second) * 90000;
    slot.write_video(block.data(), block.size(), 2, pts);
    slot.write_video(picture.data(), picture.size(), 1, pts);
  }
  ASSERT_EQ(segments.size(), 3u);
  for (const auto& s : segments) EXPECT_EQ(s.duration, 180000);
  EXPECT_EQ(fake_log().flushes, 3);
  EXPECT_LT(segments[0].pts, segments[1].pts);  // sequence numbers run on
}

// A segment time a setter stores applies from the next cut, without a new
// cycle; each segment carries the target duration of the segment times it
// was cut under (key pictures every second: a second above the segment
// time), the larger where it began under one and ended under another.
TEST_F(slot_opening, a_changed_segment_time_applies_from_the_next_cut) {
  struct row {
    const char* what;
    uint32_t before, after;
    int changed_at;  // second: the change comes just before that key picture
    std::vector<int> seconds;
    std::vector<uint32_t> targets;
  };
  const row rows[] = {
      {"5 s to 3 s a second into a segment", 5, 3, 7, {5, 3, 3, 3}, {6, 6, 4, 4}},
      {"5 s to 3 s four seconds into a segment", 5, 3, 10, {5, 5, 3, 3}, {6, 6, 4, 4}},
      {"3 s to 5 s a second into a segment", 3, 5, 7, {3, 3, 5, 5}, {4, 4, 6, 6}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    box_cfg().hls_splitter_time = r.before;
    group_cfg().streams[0].venc_gop = 30;
    group_cfg().streams[0].venc_framerate = 30;
    hls_segments_caught caught;
    std::vector<varn::shared_buffer>& segments = caught.segments;
    forget_kept_hls_segment(0);
    reset_hls_segment_buffers();

    muxer_slot slot;
    slot.set_params(usable_params(output_hls_ts));
    for (int second = 0; segments.size() < r.seconds.size() && second < 60; ++second) {
      if (second == r.changed_at) box_cfg().hls_splitter_time = r.after;
      const int64_t pts = 1000000 + int64_t(second) * 90000;
      slot.write_video(block.data(), block.size(), 2, pts);
      slot.write_video(picture.data(), picture.size(), 1, pts);
    }
    ASSERT_EQ(segments.size(), r.seconds.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].duration, r.seconds[i] * 90000) << i;
      EXPECT_EQ(hls_segment_target(segments[i]), r.targets[i]) << i;
    }
    slot.close();
    forget_kept_hls_segment(0);
  }
}

// One TS packet beginning the PES packet of a picture at pts (90 kHz), as the
// HLS muxer writes it.
std::vector<uint8_t> ts_picture(uint64_t pts) {
  std::vector<uint8_t> p(188, 0xff);
  const uint8_t head[] = {0x47, 0x41, 0x00, 0x10, 0, 0, 1, 0xe0, 0, 0, 0x80, 0x80, 5,
                          uint8_t(0x21 | (pts >> 29 & 0x0e)), uint8_t(pts >> 22), uint8_t(pts >> 14 | 1),
                          uint8_t(pts >> 7), uint8_t(pts << 1 | 1)};
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

// The first segment of a cycle that begins with the last cycle's short tail
// lasts from the tail's first picture: it ends at the first block at which
// the tail and the cycle's part together last the segment time, not a
// whole segment time into the cycle.
TEST_F(slot_opening, a_segment_begun_by_the_last_cycles_tail_ends_once_it_lasts_the_segment_time) {
  box_cfg().hls_splitter_time = 1;
  hls_segments_caught caught;
  std::vector<varn::shared_buffer>& segments = caught.segments;

  // The last cycle ended 0.6 s into a segment.
  const int index = 0;
  forget_kept_hls_segment(index);
  reset_hls_segment_buffers();
  for (int i = 0; i < 18; ++i) {
    const auto ts = ts_picture(90000 + uint64_t(i) * 3000);
    avio_write_hls_segment(index, ts.data(), int(ts.size()));
  }
  end_hls_segment_with_cycle(index, 54000, 100 * 90000, 2);
  reset_hls_segment_buffers();

  muxer_slot slot;
  slot.set_params(usable_params(output_hls_ts));
  // Key pictures every half second; the muxer writes each picture on from
  // where the tail ends.
  for (int half = 0; half < 6; ++half) {
    const int64_t pts = 1000000 + int64_t(half) * 45000;
    slot.write_video(block.data(), block.size(), 2, pts);
    slot.write_video(picture.data(), picture.size(), 1, pts);
    const auto ts = ts_picture(90000 + 54000 + uint64_t(half) * 45000);
    avio_write_hls_segment(index, ts.data(), int(ts.size()));
  }
  ASSERT_GE(segments.size(), 2u);
  EXPECT_EQ(segments[0].duration, 54000 + 45000);  // the tail and one key interval
  EXPECT_EQ(segments[1].duration, 90000);
}

// Such a segment also ends where waiting for the next key picture, as far
// off as the last one, would make it outlast what its playlists' target
// duration allows; no other segment ends before the segment time, also
// where key pictures come more often than the settings say (the encoder
// without a signal).
TEST_F(slot_opening, a_segment_begun_by_a_tail_ends_before_it_outlasts_the_target_duration) {
  struct row {
    const char* what;
    uint32_t splitter_time;
    int64_t keys_apart;  // 90 kHz
    int tail_pictures;   // 30 a second; 0: no tail
    std::vector<int> durations;
  };
  // Key pictures every 2 s in the settings: with a segment time of 3 s,
  // segments of 4 s and a target of 4 s; with 1 s, of 2 s and a target of 2 s.
  const row rows[] = {
      // The next key picture would end it at 4.9 s, which rounds to 5.
      {"a tail of 0.9 s and a key interval make 2.9 s", 3, 180000, 27, {81000 + 180000, 360000}},
      {"key pictures a fifth of a second apart, no tail", 1, 18000, 0, {90000, 90000, 90000}},
      {"key pictures a fifth of a second apart, a tail of 0.3 s", 1, 18000, 9, {27000 + 72000, 90000, 90000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    box_cfg().hls_splitter_time = r.splitter_time;
    group_cfg().streams[0].venc_gop = 60;
    group_cfg().streams[0].venc_framerate = 30;
    hls_segments_caught caught;
    std::vector<varn::shared_buffer>& segments = caught.segments;

    const int index = 0;
    const uint64_t tail = uint64_t(r.tail_pictures) * 3000;
    forget_kept_hls_segment(index);
    reset_hls_segment_buffers();
    if (r.tail_pictures > 0) {
      for (int i = 0; i < r.tail_pictures; ++i) {
        const auto ts = ts_picture(90000 + uint64_t(i) * 3000);
        avio_write_hls_segment(index, ts.data(), int(ts.size()));
      }
      end_hls_segment_with_cycle(index, int(tail), 100 * 90000, 0);
      reset_hls_segment_buffers();
    }

    muxer_slot slot;
    slot.set_params(usable_params(output_hls_ts));
    // The muxer writes each picture on from where the tail ends.
    const int64_t keys = 4 * 180000 / r.keys_apart;
    for (int64_t key = 0; key < keys; ++key) {
      const int64_t pts = 1000000 + key * r.keys_apart;
      slot.write_video(block.data(), block.size(), 2, pts);
      slot.write_video(picture.data(), picture.size(), 1, pts);
      const auto ts = ts_picture(90000 + tail + uint64_t(key * r.keys_apart));
      avio_write_hls_segment(index, ts.data(), int(ts.size()));
    }
    ASSERT_GE(segments.size(), r.durations.size());
    for (size_t i = 0; i < r.durations.size(); ++i) EXPECT_EQ(segments[i].duration, r.durations[i]) << i;
    forget_kept_hls_segment(index);
  }
}

// Record files are cut on stream 0 only, while recording, on the output the
// recorder reads, at the first block file_split_time after the file began.
TEST_F(slot_opening, cuts_record_files_only_on_the_recorded_output_of_stream_0) {
  struct row {
    const char* name;
    int index;
    int type;
    uint32_t recording;
    int flushes;
  };
  const row rows[] = {
      {"recorded fMP4 of stream 0", 0, output_fmp4, 1, 3},
      {"not recording", 0, output_fmp4, 0, 0},
      {"another stream", 1, output_fmp4, 1, 0},
      {"another output", 0, output_flv, 1, 0},
  };
  box_cfg().file_record_type = output_fmp4;
  box_cfg().file_split_time = 2;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_log() = fake_muxer_log{};
    record_state().recording = r.recording;
    record_state().record_file_start_pts = 0;
    muxer_params p = usable_params(r.type);
    p.index = r.index;
    muxer_slot slot;
    slot.set_params(p);
    // A block every second for seven seconds: the first opens the output,
    // then files are cut at 2, 4 and 6 s.
    for (int second = 0; second < 7; ++second) {
      int64_t pts = 1000000 + int64_t(second) * 90000;
      EXPECT_EQ(slot.write_video(block.data(), block.size(), 2, pts), 0);
      slot.write_video(picture.data(), picture.size(), 1, pts);
    }
    EXPECT_EQ(fake_log().opens, 1);
    EXPECT_EQ(fake_log().flushes, r.flushes);
    if (r.flushes) {
      EXPECT_EQ(record_state().record_file_start_pts, 1000000 + 6 * 90000);
    }
  }
}

TEST_F(slot_opening, ts_outputs_get_the_own_muxer_by_pointer) {
  ASSERT_NE(own_mpegts_format(), nullptr);
  EXPECT_EQ(output_format(output_info(output_ts)), own_mpegts_format());
  EXPECT_EQ(output_format(output_info(output_hls_ts)), own_mpegts_format());
  EXPECT_NE(output_format(output_info(output_ts)), av_guess_format("mpegts", nullptr, nullptr));
}

// Every output of stream 0 switched on, opened, then torn down.
TEST_F(slot_opening, stop_stream_closes_every_slot) {
  box_cfg().rtp_multicast = 1;
  group_cfg().ai_samplerate = 48000;
  stream_config& s = group_cfg().streams[0];
  s.venc_codec = codec_id_h264;
  s.http_ts_enable = s.http_hls_enable = s.http_flv_enable = s.rtsp_enable = 1;
  s.http_hls_fmp4_enable = s.http_fmp4_enable = s.multicast_enable = s.rtmp_publish_enable = 1;
  s.rtmp_publish_uri = "rtmp://127.0.0.1:1/live/x";
  s.http_hls_fmp4_uri = "/live/a.m3u8";
  s.http_fmp4_uri = "/live/b.mp4";

  muxer_manager& m = get_muxer_manager();
  m.start_stream(0, 0);
  m.write_video(0, codec_id_h264, block.data(), block.size(), 2, 90000);
  m.slot(0, slot_push).write_video(block.data(), block.size(), 2, 90000);
  m.write_ts(0, picture.data(), picture.size());
  EXPECT_EQ(fake_log().live, slot_kind_count);
  for (int k = 0; k < slot_kind_count; ++k) EXPECT_TRUE(m.slot(0, slot_kind(k)).is_open()) << "slot " << k;

  m.stop_stream(0, 0);
  EXPECT_EQ(fake_log().live, 0);
  for (int k = 0; k < slot_kind_count; ++k) EXPECT_FALSE(m.slot(0, slot_kind(k)).is_open()) << "slot " << k;
}

}  // namespace
