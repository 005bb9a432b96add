// Each configured codec turns a captured tone into frames that a real decoder
// plays back at the right rate, channel count and pitch.
#include <gtest/gtest.h>

#include <string>

#include "capture/audio/audio_encoder.h"
#include "capture/cycle_steps.h"
#include "capture/frame_router.h"
#include "tests/audio_encoders/audio_fixture.h"
#include "tests/audio_encoders/tone.h"

namespace {

// Drives the encoders by hand: push_audio_pcm queues a period and pump_audio_encoders encodes what
// is queued before it returns, so a test can count frames straight after a pump.
class audio_encoders : public audio_fixture {
 protected:
  // Seconds of a tone captured at `capture_rate` in 1024-frame periods, each
  // encoded as the pump would after a stream-0 picture.
  void capture_tone(double frequency, int capture_rate, double seconds) {
    // The phase outlives the loop body so that the periods join into one continuous wave;
    // restarting it each time would put a click at every period boundary.
    uint64_t phase = 0;
    // Rounds down to whole periods: 4 s at 48000 Hz are 187 periods or 3.989 s, and at 8000 Hz 31
    // periods or 3.968 s.
    int periods = int(seconds * capture_rate / 1024);
    for (int i = 0; i < periods; ++i) {
      auto period = tone_period(frequency, capture_rate, 1024, phase);
      // Computed from the index, with the multiplication first, so rounding does not add up over
      // the periods. One period is 1920 ticks at 48000 Hz and 11520 at 8000 Hz.
      uint64_t pts = 900000 + uint64_t(i) * 1024 * 90000 / uint64_t(capture_rate);
      push_audio_pcm(0, period.data(), period.size(), pts);
      pump_audio_encoders(0);
    }
  }
};

TEST_F(audio_encoders, every_codec_decodes_to_the_captured_tone) {
  struct row {
    const char* name;
    int codec;
    int ai_samplerate;
    int aenc_input;
    int aenc_samplerate;
    int bitrate;
    int kind;
    const char* decoder;
    // What the decoder reports, which can differ from aenc_samplerate: the half-rate AAC rows are
    // configured for 48000 Hz, but their core decodes at 24000 Hz.
    int decoded_rate;
    int decoded_channels;
  } rows[] = {
      {"AAC", 0, 48000, 0, 48000, 128000, private_kind_aac, "aac", 48000, 2},
      {"AAC at 44.1 kHz from 48 kHz capture", 0, 48000, 0, 44100, 96000, private_kind_aac, "aac", 44100, 2},
      {"AAC mode 1: the half-rate core", 1, 48000, 0, 48000, 64000, private_kind_aac, "aac", 24000, 2},
      {"AAC mode 3: the mono half-rate core", 2, 48000, 0, 48000, 48000, private_kind_aac, "aac", 24000, 1},
      {"AAC six-fold up-converted from 8 kHz capture", 0, 8000, 0, 48000, 128000, private_kind_aac, "aac", 48000, 2},
      // The input captures at 48 kHz whatever ai_samplerate says.
      {"AAC from a 48 kHz line input", 0, 44100, 2, 44100, 128000, private_kind_aac, "aac", 44100, 2},
      {"MP3", 4, 48000, 0, 44100, 128000, private_kind_mp3, "mp3float", 44100, 2},
      // The MPEG-2 rates: frames of 576 samples.
      {"MP3 at 24 kHz", 4, 48000, 0, 24000, 128000, private_kind_mp3, "mp3float", 24000, 2},
      {"MP3 at 22.05 kHz", 4, 48000, 0, 22050, 64000, private_kind_mp3, "mp3float", 22050, 2},
      {"MP3 at 16 kHz", 4, 48000, 0, 16000, 320000, private_kind_mp3, "mp3float", 16000, 2},
      {"MP2", 6, 48000, 0, 48000, 192000, private_kind_mp2, "mp2", 48000, 2},
      {"AC-3", 7, 48000, 0, 48000, 192000, private_kind_ac3, "ac3", 48000, 2},
      {"Opus", 10, 48000, 0, 48000, 96000, private_kind_opus, "libopus", 48000, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    got_.clear();
    group_config& g = group_cfg();
    g.aenc_codec = uint32_t(r.codec);
    g.ai_samplerate = uint32_t(r.ai_samplerate);
    g.aenc_input = uint32_t(r.aenc_input);
    g.aenc_samplerate = uint32_t(r.aenc_samplerate);
    g.aenc_bitrate = uint32_t(r.bitrate);
    // The row's settings must be in place by now. Rows change them only while the encoders are
    // closed, and each row closes its own before the next begins.
    open_audio_encoders();
    EXPECT_TRUE(audio_encoders_open(0));
    // The tone has to be made at the rate the encoder assumes. Samples made for 44100 Hz but taken
    // as 48000 Hz would turn 1000 Hz into about 1088 Hz and fail the pitch check.
    const int capture_rate = r.aenc_input ? 48000 : r.ai_samplerate;
    capture_tone(1000, capture_rate, 4);
    std::vector<uint8_t> extradata(256);
    int length = int(extradata.size());
    // length goes in as the buffer's size and comes back as the header's, so the buffer is cut to
    // fit. A result of 0 or less means there is no header, and the decoder then gets an empty one.
    if (get_opus_extradata(0, extradata.data(), length) > 0) extradata.resize(size_t(length));
    else extradata.clear();
    EXPECT_EQ(!extradata.empty(), r.codec == 10) << "only Opus has a header to give";
    close_audio_encoders();
    EXPECT_FALSE(audio_encoders_open(0));

    auto frames = of_kind(r.kind);
    ASSERT_FALSE(frames.empty());
    for (int other : {private_kind_aac, private_kind_mp2, private_kind_mp3, private_kind_ac3, private_kind_opus}) {
      if (other == r.kind) continue;
      EXPECT_TRUE(of_kind(other).empty()) << "frames of the configured codec only";
    }
    // Equal timestamps pass; only a step backwards fails. The exact spacing is checked in the next
    // test.
    for (size_t i = 1; i < frames.size(); ++i) ASSERT_GE(frames[i].pts, frames[i - 1].pts) << "frame " << i;
    decoded_audio d = decode_packets(r.decoder, payloads(frames), extradata);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.sample_rate, r.decoded_rate);
    EXPECT_EQ(d.channels, r.decoded_channels);
    // Four seconds went in; the codec's start-up delay may hold back a frame or two.
    double seconds = double(d.first_channel.size()) / (d.sample_rate ? d.sample_rate : 1);
    // With 3.989 s pushed, the lower bound of 3.85 s leaves about 139 ms for samples still held in
    // the codec; from 8 kHz capture, 3.968 s leave about 118 ms.
    EXPECT_NEAR(seconds, 4.0, 0.15);
    EXPECT_GT(tone_share(d.first_channel, d.sample_rate, size_t(d.sample_rate), 1000), 0.8) << "the tone keeps its pitch";
    // The share is a ratio, so a very faint tone could still pass it; the level is therefore
    // checked separately.
    EXPECT_GT(rms(d.first_channel, size_t(d.sample_rate / 2)), 0.1) << "the tone's level survives";
  }
}

TEST_F(audio_encoders, frames_follow_one_another_at_their_own_duration) {
  struct row {
    int codec;
    int kind;
    int rate;
    // 100 periods are 102400 samples: 106.7 Opus frames of 960, or 88.9 MP2 frames of 1152. At
    // 44100 Hz they become 94080 samples, or 81.7 MP3 frames. The lower bounds allow for frames
    // held back at the end.
    size_t min_frames, max_frames;
    // Compared for equality, so an Opus row must really see two frames at once. Each period leaves
    // 64 samples beyond one 960-sample frame, and after 15 periods these make up a whole extra
    // frame.
    size_t max_per_period;
    // Samples per frame × 90000 / rate: 960 at 48000 Hz give 1800, and 1152 at 44100 Hz give
    // 2351.02. The tolerance of 2 ticks below takes up such fractions.
    uint64_t step;  // 90 kHz ticks per frame
  } rows[] = {
      // One 1024-sample AAC frame per 1024-frame period.
      {0, private_kind_aac, 48000, 97, 100, 1, 1920},
      // 960-sample Opus frames: 106 or 107 from 100 periods, some periods give two.
      {10, private_kind_opus, 48000, 106, 107, 2, 1800},
      // 1152-sample MP2 frames, and some periods give none.
      {6, private_kind_mp2, 48000, 87, 89, 1, 2160},
      // 1152 samples at 44100 Hz from 48 kHz capture.
      {4, private_kind_mp3, 44100, 75, 82, 1, 2351},
      // 576 samples at 24000 Hz.
      {4, private_kind_mp3, 24000, 87, 89, 1, 2160},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.codec);
    got_.clear();
    group_config& g = group_cfg();
    g.aenc_codec = uint32_t(r.codec);
    g.ai_samplerate = 48000;
    g.aenc_samplerate = uint32_t(r.rate);
    g.aenc_bitrate = 128000;
    open_audio_encoders();
    uint64_t phase = 0;
    size_t most = 0;
    for (int i = 0; i < 100; ++i) {
      auto period = tone_period(440, 48000, 1024, phase);
      size_t before = of_kind(r.kind).size();
      push_audio_pcm(0, period.data(), period.size(), 900000 + uint64_t(i) * 1920);
      pump_audio_encoders(0);
      most = std::max(most, of_kind(r.kind).size() - before);
    }
    close_audio_encoders();
    auto frames = of_kind(r.kind);
    EXPECT_GE(frames.size(), r.min_frames);
    EXPECT_LE(frames.size(), r.max_frames);
    EXPECT_EQ(most, r.max_per_period);
    for (size_t i = 1; i < frames.size(); ++i) {
      // The cast turns a backwards step into a small negative number instead of a huge unsigned
      // one, so a failure prints a readable value.
      int64_t step = int64_t(frames[i].pts - frames[i - 1].pts);
      EXPECT_NEAR(double(step), double(r.step), 2.0) << "frame " << i;
    }
  }
}

TEST_F(audio_encoders, smoothed_timestamps_advance_by_the_frame_duration) {
  // Turns on the smoothed timeline; the exact step of 1800 below depends on it, since the captured
  // timestamps themselves are uneven.
  box_cfg().av_sync_strategy = 1;
  group_config& g = group_cfg();
  g.aenc_codec = 10;
  g.ai_samplerate = g.aenc_samplerate = 48000;
  g.aenc_bitrate = 96000;
  open_audio_encoders();
  uint64_t phase = 0;
  for (int i = 0; i < 50; ++i) {
    auto period = tone_period(440, 48000, 1024, phase);
    // Capture timestamps jitter by up to 3 ms around the period clock.
    uint64_t jitter = uint64_t((i * 37) % 270);
    // Neighbouring timestamps lie 1957 or 1687 ticks apart, as the jitter rises by 37 or falls by
    // 233. They never go backwards or jump by 30000, so the smoother has no cause to restart its
    // timeline.
    push_audio_pcm(0, period.data(), period.size(), 900000 + uint64_t(i) * 1920 + jitter);
    pump_audio_encoders(0);
  }
  close_audio_encoders();
  auto frames = of_kind(private_kind_opus);
  ASSERT_GT(frames.size(), 40u);
  // The first period has a jitter of 0, so the timeline starts exactly on the period clock.
  EXPECT_EQ(frames[0].pts, 900000u);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].pts - frames[i - 1].pts, 1800u) << "frame " << i;
}

TEST_F(audio_encoders, without_pictures_the_queue_holds_500_periods_then_encodes_them_in_one_batch) {
  group_config& g = group_cfg();
  g.aenc_codec = 0;
  g.ai_samplerate = g.aenc_samplerate = 48000;
  g.aenc_bitrate = 128000;
  open_audio_encoders();
  uint64_t phase = 0;
  for (int i = 0; i < 600; ++i) {
    auto period = tone_period(440, 48000, 1024, phase);
    // Nothing pumps here, so the queue fills up. Once it holds 500 periods, the remaining 100
    // pushes are dropped and the older audio stays.
    push_audio_pcm(0, period.data(), period.size(), 900000 + uint64_t(i) * 1920);
  }
  EXPECT_EQ(get_audio_encoders(0).primary.queued(), 500u);
  EXPECT_TRUE(got_.empty());
  pump_audio_encoders(0);
  EXPECT_EQ(get_audio_encoders(0).primary.queued(), 0u);
  auto frames = of_kind(private_kind_aac);
  // Each period holds one 1024-sample AAC frame, so 500 periods can give at most 500 frames; up to
  // three may remain in the codec.
  EXPECT_GE(frames.size(), 497u);
  EXPECT_LE(frames.size(), 500u);
  // The oldest periods are the ones kept.
  ASSERT_FALSE(frames.empty());
  // Period 499 is the last one that fitted. Had newer periods pushed out older ones, the final
  // timestamp would lie near period 599, about 192000 ticks later.
  EXPECT_LE(frames.back().pts, 900000u + 499u * 1920u);
}

TEST_F(audio_encoders, mp2_with_flv_outputs_also_feeds_aac_to_the_secondary) {
  struct row {
    int flv_needed;
    bool expect_aac;
  } rows[] = {{1, true}, {0, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.flv_needed);
    got_.clear();
    box_cfg().flv_needed = uint32_t(r.flv_needed);
    group_config& g = group_cfg();
    g.aenc_codec = 6;
    g.ai_samplerate = g.aenc_samplerate = 48000;
    g.aenc_bitrate = 128000;
    // G.711 runs beside both encoders to show that the second one does not feed it again: that
    // would give about 213 chunks instead of 106.
    g.rtsp_g711 = 1;
    g711_init();
    // 106 chunks leave 640 of the 102400 samples over. Both rows expect 106, so this remainder
    // must not reach the second row, where it would complete a 107th chunk.
    init_g711_output();
    open_audio_encoders();
    uint64_t phase = 0;
    for (int i = 0; i < 100; ++i) {
      auto period = tone_period(440, 48000, 1024, phase);
      push_audio_pcm(0, period.data(), period.size(), 900000 + uint64_t(i) * 1920);
      pump_audio_encoders(0);
    }
    close_audio_encoders();
    EXPECT_GT(of_kind(private_kind_mp2).size(), 80u);
    EXPECT_EQ(!of_kind(private_kind_aac).empty(), r.expect_aac);
    // The G.711 path gets every period once: 100 × 1024 samples in 960-sample chunks.
    EXPECT_EQ(of_kind(private_kind_g711).size(), 106u);
  }
}

// The second encoder holds a codec's memory only while FLV or RTMP take AAC
// from it; otherwise it stays closed.
TEST_F(audio_encoders, the_second_encoder_is_open_only_while_flv_takes_its_aac) {
  // The order of the rows matters: the last one follows a row that opened the second encoder, and
  // shows that it does not stay open once AAC is configured again.
  struct row {
    const char* name;
    int codec;
    int flv_needed;
    bool opened;
  } rows[] = {
      {"AAC with FLV", 0, 1, false},
      {"MP2 without FLV", 6, 0, false},
      {"MP2 with FLV", 6, 1, true},
      {"AAC again after MP2 with FLV", 0, 1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    box_cfg().flv_needed = uint32_t(r.flv_needed);
    group_config& g = group_cfg();
    g.aenc_codec = uint32_t(r.codec);
    g.ai_samplerate = g.aenc_samplerate = 48000;
    g.aenc_bitrate = 128000;
    open_audio_encoders();
    ASSERT_TRUE(audio_encoders_open(0));
    EXPECT_EQ(get_audio_encoders(0).secondary.ready(), r.opened);
    close_audio_encoders();
  }
}

// FLV and RTMP carry the second encoder's AAC while the configured codec is
// MP2 or Opus; with speech preprocessing on, both encoders' audio still
// decodes to the captured tone.
TEST_F(audio_encoders, with_preprocessing_both_encoders_of_the_pair_keep_the_tone) {
  struct row {
    const char* name;
    int codec;
    int kind;
    const char* decoder;
    int digital_vol, denoise, agc;
  } rows[] = {
      {"MP2 with digital volume", 6, private_kind_mp2, "mp2", 6, 0, 0},
      {"MP2 with noise suppression", 6, private_kind_mp2, "mp2", 0, 1, 0},
      {"Opus with gain control", 10, private_kind_opus, "libopus", 0, 0, 1},
      {"Opus with all three", 10, private_kind_opus, "libopus", 3, 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    got_.clear();
    box_cfg().flv_needed = 1;
    group_config& g = group_cfg();
    g.aenc_codec = uint32_t(r.codec);
    g.ai_samplerate = g.aenc_samplerate = 48000;
    g.aenc_bitrate = 128000;
    g.digital_vol = r.digital_vol;
    g.denoise_enable = r.denoise;
    g.denoise_db = 15;
    g.agc_enable = r.agc;
    g.agc_level = 50;
    // Each preprocessing setting is written in every row, zeros included, because the group's
    // configuration lasts through the whole test and a stage left on would carry over into the
    // next row.
    open_audio_encoders();
    ASSERT_TRUE(audio_encoders_open(0));
    std::vector<uint8_t> extradata(256);
    int length = int(extradata.size());
    if (get_opus_extradata(0, extradata.data(), length) > 0) extradata.resize(size_t(length));
    else extradata.clear();
    uint64_t phase = 0;
    // Pictures come less often than periods: two periods wait for each pump.
    for (int i = 0; i < 4 * 48000 / 1024; ++i) {
      auto period = tone_period(1000, 48000, 1024, phase, 4000);
      push_audio_pcm(0, period.data(), period.size(), 900000 + uint64_t(i) * 1920);
      // Pumps on odd indexes only. The loop runs 187 times and ends on index 186, so the last
      // period is still queued when the encoders close.
      if (i % 2 == 1) pump_audio_encoders(0);
    }
    close_audio_encoders();
    struct heard {
      const char* what;
      decoded_audio audio;
    } outputs[] = {
        {"the configured codec", decode_packets(r.decoder, payloads(of_kind(r.kind)), extradata)},
        {"the AAC of FLV and RTMP", decode_packets("aac", payloads(of_kind(private_kind_aac)))},
    };
    // Only the tone's share is judged, not its level, which digital volume and gain control
    // change.
    for (const auto& o : outputs) {
      SCOPED_TRACE(o.what);
      ASSERT_EQ(o.audio.error, "");
      // The rate also sets the sample count passed to tone_share, so a decode that reported none
      // has to stop the test here.
      ASSERT_GT(o.audio.sample_rate, 0);
      EXPECT_GT(tone_share(o.audio.first_channel, o.audio.sample_rate, size_t(o.audio.sample_rate) * 2, 1000), 0.8)
          << "the tone plays undistorted";
    }
  }
}

TEST_F(audio_encoders, a_rate_the_codec_refuses_leaves_the_encoders_closed) {
  // None of these rates belongs to its codec: AAC has no 7000 Hz, Opus takes 48000 Hz but not
  // 44100 Hz, and AC-3 goes no lower than 32000 Hz.
  struct row {
    int codec;
    int rate;
  } rows[] = {{0, 7000}, {10, 44100}, {7, 22050}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.codec);
    got_.clear();
    group_config& g = group_cfg();
    g.aenc_codec = uint32_t(r.codec);
    g.ai_samplerate = 48000;
    g.aenc_samplerate = uint32_t(r.rate);
    g.aenc_bitrate = 128000;
    open_audio_encoders();
    EXPECT_FALSE(audio_encoders_open(0)) << "outputs announce no audio track";
    uint64_t phase = 0;
    for (int i = 0; i < 20; ++i) {
      auto period = tone_period(440, 48000, 1024, phase);
      // Audio keeps arriving although the encoders are closed: pushing and pumping must accept
      // that and give no frames.
      push_audio_pcm(0, period.data(), period.size(), 900000 + uint64_t(i) * 1920);
      pump_audio_encoders(0);
    }
    close_audio_encoders();
    // Covers just the codecs in the rows above, with Opus as the remaining case; a row for another
    // codec needs its own branch, or it would check the wrong kind and pass.
    EXPECT_TRUE(of_kind(r.codec == 0 ? private_kind_aac : r.codec == 7 ? private_kind_ac3 : private_kind_opus).empty());
  }
}

}  // namespace
