// The emulated audio input seen by a foreign ALSA program: arecord opens
// "default" through the asound.conf of the test root and records the tone
// plugin at the rate it asks for, in real time.
#include "platform/host/asound_conf.h"
#include "platform/host/emu_control.h"
#include "tests/audio_capture/pcm_collector.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

struct wav_audio {
  // Set once a data chunk is found; a false value means the header or that chunk was missing.
  bool ok = false;
  unsigned channels = 0, rate = 0, bits = 0;
  std::vector<int16_t> samples;
};

uint32_t le32(const std::string& s, size_t at) {
  // Each byte goes through uint8_t first: where char is signed, 0x80 would otherwise spread ones
  // over the higher bytes. The caller makes sure that four bytes are there.
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

wav_audio read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  wav_audio w;
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return w;
  // Walks the chunks after the 12-byte header. The condition keeps the 8 bytes of id and size
  // inside the string, so body never passes its end.
  for (size_t at = 12; at + 8 <= s.size();) {
    std::string id = s.substr(at, 4);
    uint32_t size = le32(s, at + 4);
    size_t body = at + 8;
    if (id == "fmt " && body + 16 <= s.size()) {
      w.channels = uint8_t(s[body + 2]) | uint8_t(s[body + 3]) << 8;
      w.rate = le32(s, body + 4);
      w.bits = uint8_t(s[body + 14]) | uint8_t(s[body + 15]) << 8;
    } else if (id == "data") {
      // A size larger than what the file holds is cut to the bytes present, and an odd last byte
      // is dropped by the halving.
      size_t n = std::min<size_t>(size, s.size() - body) / 2;
      w.samples.resize(n);
      std::memcpy(w.samples.data(), s.data() + body, n * 2);
      w.ok = true;
      return w;
    }
    // Chunks are padded to an even length: a body at 20 with size 5 is followed by the next chunk
    // at 26.
    at = body + size + (size & 1);
  }
  return w;
}

class tone_plugin : public host_fixture {};

TEST_F(tone_plugin, arecord_records_the_tone_in_real_time_at_its_rate) {
  for (unsigned rate : {8000u, 44100u, 96000u}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    std::string wav = real("/rec.wav");
    std::string out;
    // The measured time includes starting and ending arecord, so only a lower limit on it is
    // checked.
    int64_t began = steady_us();
    int status = run_and_capture({"arecord", "-q", "-D", "default", "-f", "S16_LE", "-c", "2", "-r",
                                  std::to_string(rate), "-d", "1", wav},
                                 out, 20);
    double took_s = double(steady_us() - began) / 1e6;
    ASSERT_EQ(status, 0) << out;
    wav_audio w = read_wav(wav);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 2u);
    EXPECT_EQ(w.rate, rate);
    EXPECT_EQ(w.bits, 16u);
    // Samples are counted per channel: 8000 Hz for one second gives 16000.
    EXPECT_EQ(w.samples.size(), size_t(rate) * 2) << "one second of stereo frames";
    // The input produces audio as time goes by: a second of it cannot be had sooner.
    EXPECT_GE(took_s, 0.95);
    // The whole recording goes in as one period, since crossings_per_second reads only the
    // samples; the times stay 0. A 500 Hz tone changes sign twice a cycle, hence 1000 on the left.
    captured_period all;
    all.samples = w.samples;
    EXPECT_NEAR(crossings_per_second({all}, 0, rate), 1000, 30);
    EXPECT_NEAR(crossings_per_second({all}, 1, rate), 3000, 90);
  }
  // Each of the three rates needs an open of its own.
  EXPECT_GE(audio_status("opens"), 3);
  EXPECT_EQ(audio_status("open"), 0) << "arecord closed the device";
}

TEST_F(tone_plugin, refused_open_fails_that_open_only) {
  // One refusal is armed: the first arecord run uses it up, and the second, with the same
  // arguments, must succeed.
  ASSERT_EQ(emu::control("audio open_fail 1"), "ok audio open_fail 1");
  std::string wav = real("/rec.wav");
  std::vector<std::string> argv = {"arecord", "-q", "-D", "default", "-f", "S16_LE", "-c", "2", "-r", "48000",
                                   "-d", "1", wav};
  std::string out;
  EXPECT_NE(run_and_capture(argv, out, 20), 0);
  EXPECT_NE(out.find("audio open error"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(run_and_capture(argv, out, 20), 0) << out;
  // The two runs are counted apart: the refused one must not show up among the opens.
  EXPECT_EQ(audio_status("refused"), 1);
  EXPECT_EQ(audio_status("opens"), 1);
}

TEST_F(tone_plugin, control_commands_refuse_bad_values) {
  // In turn: a zero, a word for a number, a negative count, a period too large and an unknown
  // command.
  for (const char* line : {"audio stall 0", "audio stall x", "audio open_fail -1", "audio period 1000000",
                           "audio louder"}) {
    EXPECT_EQ(emu::control(line).substr(0, 6), "error ") << line;
  }
  std::ifstream conf(platform::asound_conf_path());
  std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  // arecord is a separate process that shares no variables with the test, so the control path has
  // to stand in the configuration it loads.
  EXPECT_NE(text.find(platform::audio_control_path()), std::string::npos);
}

}  // namespace
