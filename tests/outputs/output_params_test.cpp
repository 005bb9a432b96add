// What each cycle gives the slots from the configuration, and the slots' bitstream helpers.
#include <gtest/gtest.h>

#include "outputs/muxer_manager.h"
#include "outputs/muxer_slot_codec.h"
#include "outputs/output_types.h"
#include "outputs/publish_queue.h"
#include "tests/outputs/outputs_fixture.h"

namespace {

// The tests write the global configuration records, call start() to begin a cycle of stream 0, and
// read back the type, URL, codec and enabled state each slot was given. Some then write a
// parameter-set block, because outputs open on that and not at the start, and look in fake_log()
// or the publish queue for the result. The configuration has to be filled before start(). The
// later tests need no fixture: they check the bitstream helpers against fixed tables and a slow
// reference search.
class output_params : public fake_muxer_fixture {
 protected:
  muxer_slot& slot(slot_kind k) { return get_muxer_manager().slot(0, k); }
  void start() { get_muxer_manager().start_stream(0, 0); }
  void TearDown() override {
    // Stops before the base class takes away the fake muxer factory and clears the configuration.
    // Tests that stop inside their loop come here with the stream already stopped, so a second
    // stop must do no harm.
    get_muxer_manager().stop_stream(0, 0);
    fake_muxer_fixture::TearDown();
  }
};

TEST_F(output_params, push_url_picks_rtmp_or_rtsp_by_scheme) {
  struct row {
    uint32_t publish;
    std::string publish_uri;
    std::string rtmp_uri;
    int type;
    std::string url;
  };
  const row rows[] = {
      {1, "RtSp://10.0.0.9/live", "", output_rtsp, "RtSp://10.0.0.9/live"},
      {1, "rtmps://example.com/app/key", "", output_rtmp, "rtmps://example.com/app/key"},
      {0, "rtsp://unused", "/cam1", output_rtmp, "rtmp://127.0.0.1/live/cam1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.publish_uri + r.rtmp_uri);
    stream_config& s = group_cfg().streams[0];
    s.rtmp_enable = !r.publish;
    s.rtmp_publish_enable = r.publish;
    s.rtmp_publish_uri = r.publish_uri;
    s.rtmp_uri = r.rtmp_uri;
    start();
    EXPECT_EQ(slot(slot_push).type(), r.type);
    EXPECT_EQ(slot(slot_push).url(), r.url);
    EXPECT_TRUE(slot(slot_push).enabled());
    // Nothing has been written yet, so an enabled push still reports -1.
    EXPECT_EQ(muxer_get_rtmp_state(0), -1);
    get_muxer_manager().stop_stream(0, 0);
  }
}

TEST_F(output_params, flv_and_rtmp_carry_aac_in_place_of_mp2_ac3_and_opus) {
  for (uint32_t codec : {6u, 7u, 10u}) {
    SCOPED_TRACE(codec);
    group_cfg().aenc_codec = codec;
    // No stop between rows: a start on a running stream has to take up the new codec too.
    start();
    EXPECT_EQ(slot(slot_flv).audio_codec(), 1);
    EXPECT_EQ(slot(slot_push).audio_codec(), 1);
    EXPECT_EQ(slot(slot_ts).audio_codec(), int(codec));
    EXPECT_EQ(slot(slot_rtp_audio).audio_codec(), int(codec));
  }
}

TEST_F(output_params, ts_over_rtsp_moves_rtsp_to_the_ts_carrying_rtp_output) {
  box_cfg().ts_over_rtsp = 1;
  group_cfg().streams[0].rtsp_enable = 1;
  start();
  EXPECT_FALSE(slot(slot_rtp_video).enabled());
  EXPECT_FALSE(slot(slot_rtp_audio).enabled());
  EXPECT_TRUE(slot(slot_rtp_ts).enabled());
}

TEST_F(output_params, fmp4_paths_stay_inside_their_directory) {
  struct row {
    std::string uri;
    std::string url;  // empty: the output is switched off
  };
  // A path component that is exactly ".." refuses the whole URI, while "a..b" is an ordinary name.
  // The leading slash is optional, and a URI that names no file is refused as well.
  const row rows[] = {
      {"/live/a.m3u8", "/tmp/fmp4/live/a.m3u8"},
      {"live/a.m3u8", "/tmp/fmp4/live/a.m3u8"},
      {"/../../box/box.ini", ""},
      {"live/../../x.m3u8", ""},
      {"..", ""},
      {"/", ""},
      {"", ""},
      {"a..b/c.m3u8", "/tmp/fmp4/a..b/c.m3u8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uri);
    EXPECT_EQ(fmp4_output_url(r.uri), r.url);
    stream_config& s = group_cfg().streams[0];
    s.http_hls_fmp4_enable = s.http_fmp4_enable = 1;
    s.http_hls_fmp4_uri = s.http_fmp4_uri = r.uri;
    start();
    EXPECT_EQ(slot(slot_hls_fmp4).enabled(), !r.url.empty());
    EXPECT_EQ(slot(slot_hls_fmp4).url(), r.url);
    EXPECT_EQ(slot(slot_fmp4).enabled(), !r.url.empty());
  }
}

TEST_F(output_params, g711_over_rtsp_at_8_khz_is_mono_and_opens_on_the_parameter_sets) {
  // An H.264 SPS (0x67 & 0x1F = 7) and PPS (0x68 & 0x1F = 8), written below as kind 2.
  static const uint8_t block[] = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
  group_cfg().rtsp_g711 = 1;
  group_cfg().rtsp_g711_8k = 1;
  group_cfg().rtsp_g711_mu = 1;
  group_cfg().ai_samplerate = 48000;
  group_cfg().aenc_samplerate = 48000;
  group_cfg().aenc_bitrate = 64000;
  stream_config& s = group_cfg().streams[0];
  s.rtsp_enable = 1;
  s.venc_codec = codec_id_h264;
  start();
  EXPECT_EQ(slot(slot_rtp_audio).audio_codec(), audio_codec_ulaw);
  EXPECT_EQ(slot(slot_rtp_video).audio_codec(), 0);  // the override is the audio output's alone
  get_muxer_manager().write_video(0, codec_id_h264, block, sizeof block, 2, 90000);
  // One open for video and one for audio, although no audio frame was written. The audio output
  // opens last, which is why last_params holds its values: 8000 Hz and one channel in spite of the
  // 48000 configured.
  EXPECT_EQ(fake_log().opens, 2);
  EXPECT_EQ(fake_log().last_params.type, output_rtp_audio);
  EXPECT_EQ(fake_log().last_params.sample_rate, 8000);
  EXPECT_EQ(fake_log().last_params.channels, 1);
}

TEST_F(output_params, without_audio_input_the_rtp_audio_output_stays_closed) {
  static const uint8_t block[] = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
  group_cfg().rtsp_g711 = 1;
  // A rate of 0 means there is no audio input. G.711 stays switched on to show that it cannot open
  // the output by itself.
  group_cfg().ai_samplerate = 0;
  stream_config& s = group_cfg().streams[0];
  s.rtsp_enable = 1;
  s.venc_codec = codec_id_h264;
  start();
  get_muxer_manager().write_video(0, codec_id_h264, block, sizeof block, 2, 90000);
  EXPECT_EQ(fake_log().opens, 1);
  EXPECT_EQ(fake_log().last_params.type, output_rtp_video);
  EXPECT_FALSE(slot(slot_rtp_audio).is_open());
}

// FLV has no H.265: the push of an H.265 stream stays closed and its queue
// gets no copies, while an H.264 stream's pictures are queued for the push.
TEST_F(output_params, an_h265_stream_queues_nothing_for_its_rtmp_push) {
  // H.265 VPS, SPS and PPS: 0x40, 0x42 and 0x44 give types 32, 33 and 34 after (b >> 1) & 0x3F.
  // The H.264 row sends these same bytes, so its count of 2, the block plus the key picture,
  // depends on the configured codec and not on the content.
  static const uint8_t block[] = {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1};
  static const uint8_t key[] = {0, 0, 0, 1, 0x26, 1, 0xaf, 0x10};
  stream_config& s = group_cfg().streams[0];
  s.rtmp_publish_enable = 1;
  s.rtmp_publish_uri = "rtmp://127.0.0.1:1/live/x";  // never reachable: the queue is not drained
  struct row {
    uint32_t codec;
    size_t queued;
  };
  for (const row r : {row{codec_id_h265, 0}, row{codec_id_h264, 2}}) {
    SCOPED_TRACE(r.codec);
    s.venc_codec = r.codec;
    start();
    get_muxer_manager().write_video(0, int(r.codec), block, sizeof block, 2, 90000);
    get_muxer_manager().write_video(0, int(r.codec), key, sizeof key, 1, 90000);
    EXPECT_EQ(publish_queues(0).rtmp.count(), r.queued);
    EXPECT_EQ(slot(slot_push).refused(), r.codec == codec_id_h265);
    get_muxer_manager().stop_stream(0, 0);
  }
}

TEST(find_nal_unit, finds_units_by_type_behind_four_byte_start_codes) {
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 1, 2,  0, 0, 1, 0x68, 3,  // three-byte code is not a start
                                   0, 0, 0, 1, 0x65, 4, 5, 6, 7, 0, 0, 0, 1, 0x41};
  struct row {
    int codec;
    int wanted;
    int offset;
    int result;
    // Checked only when the unit is found; size counts the start code and runs to the next one or
    // to the end of the data.
    int found_at;
    int size;
  };
  // The data is 26 bytes long with four-byte codes at 0, 12 and 21. A code counts only if i + 5 <
  // 26, so the one at 21 is passed over and the unit at 12 runs to the end: 26 - 12 = 14.
  const row rows[] = {
      {96, 7, 0, 7, 0, 12},
      {96, 5, 0, 5, 12, 14},  // the last start code is too close to the end to count
      {96, 8, 0, -1, 0, 0},
      {96, 7, 1, -1, 0, 0},   // searching past the first unit
      {96, 1, 0, -1, 0, 0},   // a start code in the last five bytes is not seen
      {96, 7, -1, -1, 0, 0},
      {265, 0x32, 0, 0x32, 12, 14},  // (0x65 >> 1) & 0x3f under H.265 rules
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "codec " << r.codec << " type " << r.wanted << " from " << r.offset);
    // Goes in as the place to search from and comes back as the position of the unit's start code.
    int offset = r.offset;
    int size = 0;
    EXPECT_EQ(find_nal_unit(r.codec, au.data(), au.size(), r.wanted, offset, size), r.result);
    if (r.result >= 0) {
      EXPECT_EQ(offset, r.found_at);
      EXPECT_EQ(size, r.size);
    }
  }
}

// Against a plain byte-by-byte reading, over access units made of the bytes
// that matter (zero runs, 01, unit headers).
TEST(find_nal_unit, agrees_with_a_byte_by_byte_search) {
  auto code_at = [](const std::vector<uint8_t>& d, size_t i) {
    return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
  };
  auto reference = [&](const std::vector<uint8_t>& d, int wanted, int& offset, int& size) {
    // Written as i + 5 < size so that data shorter than six bytes ends the loop at once instead of
    // wrapping below zero. The offset must not be negative here.
    for (size_t i = size_t(offset); i + 5 < d.size(); ++i) {
      if (!code_at(d, i) || (d[i + 4] & 0x1F) != wanted) continue;
      size_t end = d.size();
      for (size_t j = i + 4; j + 5 < d.size(); ++j)
        if (code_at(d, j)) {
          end = j;
          break;
        }
      offset = int(i);
      size = int(end - i);
      return wanted;
    }
    return -1;
  };
  // Zero is listed three times to make start codes frequent; the last four bytes have types 5, 7,
  // 1 and 1 under the 0x1F mask.
  const uint8_t alphabet[] = {0, 0, 0, 1, 0x65, 0x67, 0x41, 0x21};
  // A fixed seed gives the same access units on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 39, which takes in empty data and units too short to hold a start
    // code.
    std::vector<uint8_t> au(size_t(round % 40));
    for (auto& b : au) {
      seed = seed * 1103515245u + 12345u;
      b = alphabet[(seed >> 16) % sizeof alphabet];
    }
    for (int wanted : {1, 5, 7}) {
      for (int from : {0, 1, 4}) {
        int o1 = from, s1 = 0, o2 = from, s2 = 0;
        ASSERT_EQ(find_nal_unit(96, au.data(), au.size(), wanted, o1, s1), reference(au, wanted, o2, s2));
        // Compared after a miss as well: the reference then leaves offset and size untouched, so
        // find_nal_unit must do the same.
        EXPECT_EQ(o1, o2);
        EXPECT_EQ(s1, s2);
      }
    }
  }
}

TEST(make_aac_config, writes_object_type_rate_index_and_channels) {
  struct row {
    int codec, rate, channels;
    uint8_t b0, b1;
  };
  // Five bits of object type, four of rate index, four of channels, three zero bits. 48000 stereo
  // is 00010 0011 0010 000, or 0x11 0x90: type 2, index 3, two channels.
  const row rows[] = {
      {0, 48000, 2, 0x11, 0x90},
      {0, 44100, 2, 0x12, 0x10},
      {0, 8000, 1, 0x15, 0x88},
      {0, 12345, 2, 0x10, 0x10},  // unknown rate: index 0
      {1, 48000, 2, 0x13, 0x10},  // half the rate: 24000
      {2, 48000, 2, 0x13, 0x08},  // half the rate, configuration 1
  };
  for (const auto& r : rows) {
    uint8_t out[2] = {};
    make_aac_config(r.codec, r.rate, r.channels, out);
    EXPECT_EQ(out[0], r.b0) << r.codec << " " << r.rate;
    EXPECT_EQ(out[1], r.b1) << r.codec << " " << r.rate;
  }
}

}  // namespace
