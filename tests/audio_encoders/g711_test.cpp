// G.711 codes, the 20 ms chunk path, and ffmpeg playing the companded tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "capture/audio/g711.h"
#include "capture/frame_router.h"
#include "tests/audio_encoders/audio_fixture.h"
#include "tests/audio_encoders/tone.h"
#include "tests/support/process.h"

namespace {

// One call of the PCM sink without its samples: the length is in bytes, and the pts is kept so
// that each chunk can be matched by index with the G.711 frame made from the same 20 ms.
struct pcm_chunk {
  size_t length;
  uint64_t pts;
  int rate;
};
// The sink lambda captures nothing, so it reaches the running test's vector through this pointer,
// which is set only between SetUp and TearDown.
std::vector<pcm_chunk>* pcm_chunks = nullptr;

class g711_path : public audio_fixture {
 protected:
  void SetUp() override {
    audio_fixture::SetUp();
    g711_init();
    pcm_chunks = &pcm_;
    set_pcm_chunk_sink([](int, const uint8_t*, size_t length, uint64_t pts, int rate) {
      pcm_chunks->push_back(pcm_chunk{length, pts, rate});
    });
  }
  void TearDown() override {
    // The sink goes before the pointer is cleared, because the lambda dereferences the pointer
    // without a check.
    set_pcm_chunk_sink(nullptr);
    pcm_chunks = nullptr;
    audio_fixture::TearDown();
  }
  // The left channel of 1024-frame periods of a tone, as the primary pump hands it on.
  void push_tone(int capture_rate, int periods, double frequency = 1000) {
    // The phase lives across the loop, so the periods form one unbroken sine; each push_tone call
    // starts again at phase 0.
    uint64_t phase = 0;
    for (int i = 0; i < periods; ++i) {
      auto stereo = tone_period(frequency, capture_rate, 1024, phase);
      std::vector<int16_t> left(1024);
      for (size_t f = 0; f < 1024; ++f) std::memcpy(&left[f], &stereo[f * 4], 2);
      // The time is worked out from i each time, in 90 kHz ticks, so truncation does not add up:
      // at 44.1 kHz the offsets are 0, 2089, 4179, where adding 2089 twice would give 4178.
      g711_output_push(0, left.data(), left.size() * 2, 900000 + uint64_t(i) * 1024 * 90000 / uint64_t(capture_rate));
    }
  }
  std::vector<pcm_chunk> pcm_;
};

TEST(g711_codes, table_ends_and_silence) {
  g711_init();
  struct row {
    int16_t sample;
    uint8_t alaw, ulaw;
  } rows[] = {
      {0, 0xD5, 0xFF},       {-1, 0x55, 0x7E},      {32767, 0xAA, 0x80},  {-32768, 0x2A, 0x00},
      {1000, 0xFA, 0xCE},    {-1000, 0x7A, 0x4E},
  };
  // A sample and its negative differ only in the top bit, set for the positive one (1000 gives
  // A-law 0xFA, -1000 gives 0x7A). The mu-law codes beside zero break the pattern: 0 gives 0xFF
  // and -1 gives 0x7E.
  for (const auto& r : rows) {
    uint8_t a = 0, u = 0;
    encode_alaw(&r.sample, 2, &a);
    encode_ulaw(&r.sample, 2, &u);
    EXPECT_EQ(a, r.alaw) << r.sample;
    EXPECT_EQ(u, r.ulaw) << r.sample;
  }
}

TEST_F(g711_path, chunks_are_20_ms_at_the_output_rate) {
  // A chunk holds rate / 50 samples, two bytes each as PCM and one as G.711: 8000 / 50 = 160
  // samples, so 320 and 160 bytes.
  struct row {
    const char* name;
    int ai_samplerate, aenc_samplerate, g711_8k;
    size_t pcm_bytes, g711_bytes;
    int rate;
  } rows[] = {
      {"8 kHz from 48 kHz capture", 48000, 48000, 1, 320, 160, 8000},
      {"48 kHz", 48000, 48000, 0, 1920, 960, 48000},
      {"no rates set: 48 kHz", 0, 0, 0, 1920, 960, 48000},
      {"8 kHz from 44.1 kHz capture", 44100, 44100, 1, 320, 160, 8000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // One fixture serves all rows, so the previous row's frames must go before the counts are
    // compared.
    got_.clear();
    pcm_.clear();
    group_config& g = group_cfg();
    g.ai_samplerate = uint32_t(r.ai_samplerate);
    g.aenc_samplerate = uint32_t(r.aenc_samplerate);
    g.rtsp_g711_8k = uint32_t(r.g711_8k);
    init_g711_output();
    int capture = r.ai_samplerate ? r.ai_samplerate : 48000;
    push_tone(capture, 100);
    auto frames = of_kind(private_kind_g711);
    // 100 periods of 1024 samples make this many whole 20 ms chunks (one sample of slack).
    double seconds = 100.0 * 1024 / capture;
    // For 8 kHz from 48 kHz: 102400 / 48000 = 2.133 s, times 8000 / 160 gives 106.67, cut to 106.
    size_t expected = size_t(seconds * r.rate / (r.pcm_bytes / 2));
    EXPECT_NEAR(double(frames.size()), double(expected), 1.0);
    // This must stop the test on a mismatch, as the loop below indexes pcm_ by the frame's number.
    ASSERT_EQ(pcm_.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].data.size(), r.g711_bytes);
      EXPECT_EQ(frames[i].rate, r.rate);
      EXPECT_EQ(pcm_[i].length, r.pcm_bytes);
      EXPECT_EQ(pcm_[i].pts, frames[i].pts);
      if (i == 0) continue;
      EXPECT_EQ(frames[i].pts - frames[i - 1].pts, 1800u) << "20 ms apart";
    }
  }
}

TEST_F(g711_path, a_rate_without_whole_sample_chunks_sends_nothing) {
  // 20 ms at 11025 Hz is 220.5 samples, and at 20 Hz it is 0.4, less than one.
  for (int rate : {11025, 20}) {
    SCOPED_TRACE(rate);
    got_.clear();
    pcm_.clear();
    group_cfg().ai_samplerate = 48000;
    group_cfg().aenc_samplerate = uint32_t(rate);
    init_g711_output();
    // Over a second of input, enough for 53 chunks at a usable rate, so an empty result is not due
    // to too little audio.
    push_tone(48000, 50);
    EXPECT_TRUE(of_kind(private_kind_g711).empty());
    EXPECT_TRUE(pcm_.empty());
  }
}

TEST_F(g711_path, ffmpeg_plays_the_companded_tone) {
  struct row {
    int mu;
    const char* format;
  } rows[] = {{0, "alaw"}, {1, "mulaw"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    got_.clear();
    group_config& g = group_cfg();
    g.ai_samplerate = g.aenc_samplerate = 48000;
    g.rtsp_g711_8k = 1;
    g.rtsp_g711_mu = uint32_t(r.mu);
    init_g711_output();
    push_tone(48000, 150);  // 3.2 s
    std::string in = root_ + "/tone." + r.format, out = root_ + "/tone.s16";
    {
      // The inner scope closes the file, and so flushes it, before ffmpeg reads it.
      std::ofstream f(in, std::ios::binary);
      for (const auto& c : of_kind(private_kind_g711))
        f.write(reinterpret_cast<const char*>(c.data.data()), long(c.data.size()));
    }
    std::string log;
    ASSERT_EQ(run_and_capture({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", r.format, "-ar", "8000", "-ac", "1",
                               "-i", in, "-f", "s16le", "-acodec", "pcm_s16le", out},
                              log, 30),
              0)
        << log;
    // With "-v error" ffmpeg prints nothing unless something went wrong.
    EXPECT_EQ(log, "");
    std::ifstream f(out, std::ios::binary);
    std::vector<float> samples;
    int16_t s;
    while (f.read(reinterpret_cast<char*>(&s), 2)) samples.push_back(s / 32768.0f);
    EXPECT_NEAR(double(samples.size()) / 8000, 3.2, 0.05);
    // Skips the first second and measures the next one.
    EXPECT_GT(tone_share(samples, 8000, 8000, 1000), 0.9);
    EXPECT_NEAR(rms(samples, 8000), 12000 / 32768.0 / std::sqrt(2.0), 0.02) << "the level comes back";
  }
}

}  // namespace
