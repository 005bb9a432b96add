// The codec facts the muxer reads: AC-3 header fields for the DVB AC-3
// descriptor, Opus packet durations, UTF-8 validity of names.
#include <gtest/gtest.h>

#include "outputs/mpegts/ts_codec.h"
#include "tests/mpegts/ts_test_util.h"

using namespace mpegts;
using tstest::hex;

TEST(ts_codec_facts, ac3_headers) {
  struct row {
    const char* name;
    std::vector<uint8_t> header;
    bool ok;
    int bsid;
    int component_type;
  };
  const std::vector<row> rows = {
      // full service, complete main (bsmod 0), stereo
      {"stereo", hex("0B77 0000 1C 40 40 00"), true, 8, 0x42},
      {"stereo, Dolby Surround", hex("0B77 0000 1C 40 50 00"), true, 8, 0x43},
      // bsmod 1 (music and effects) is not a full service
      {"mono music and effects", hex("0B77 0000 1C 41 20 00"), true, 8, 0x08},
      {"3/2 multichannel", hex("0B77 0000 1C 40 E0 00"), true, 8, 0x44},
      {"dual mono", hex("0B77 0000 1C 40 00 00"), true, 8, 0x41},
      {"voice-over (bsmod 7) mono is not a full service", hex("0B77 0000 1C 47 20 00"), true, 8, 0x38},
      {"E-AC-3 header", hex("0B77 0000 1C 80 40 00"), false, 0, 0},
      {"reserved sample rate", hex("0B77 0000 DC 40 40 00"), false, 0, 0},
      {"no sync word", hex("0B78 0000 1C 40 40 00"), false, 0, 0},
      {"too short", hex("0B77 0000 1C"), false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const ac3_header h = parse_ac3_header(r.header.data(), r.header.size());
    EXPECT_EQ(h.ok, r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(h.bsid, r.bsid);
    EXPECT_EQ(ac3_component_type(h), r.component_type);
  }
  // A real encoder's frame: stereo, bsid 8.
  const auto& frames = tstest::encoded("ac3").frames;
  ASSERT_FALSE(frames.empty());
  const ac3_header h = parse_ac3_header(frames[0].data.data(), frames[0].data.size());
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.bsid, 8);
  EXPECT_EQ(h.acmod, 2);
}

TEST(ts_codec_facts, opus_durations) {
  struct row {
    std::vector<uint8_t> packet;
    int samples;
    bool too_long;
  };
  const row rows[] = {
      {hex("00 00"), 480, false},        // SILK NB 10 ms, one frame
      {hex("F9 00"), 1920, false},       // CELT FB 20 ms, two frames
      {hex("FB 06"), 5760, false},       // six 20 ms frames: 120 ms
      {hex("FB 07"), 0, true},           // seven: over 120 ms
      {hex("1B 02"), 5760, false},       // SILK 60 ms x2
      {hex("03"), 0, false},             // frame count missing
  };
  for (const row& r : rows) {
    bool too_long = false;
    EXPECT_EQ(opus_packet_samples(r.packet.data(), r.packet.size(), &too_long), r.samples) << int(r.packet[0]);
    EXPECT_EQ(too_long, r.too_long) << int(r.packet[0]);
  }
}

TEST(ts_codec_facts, utf8_validity) {
  struct row {
    const char* text;
    bool valid;
    bool multibyte;
  };
  const row rows[] = {
      {"plain", true, false},
      {"caf\xC3\xA9", true, true},
      {"\xE2\x82\xAC", true, true},
      {"\xF0\x9F\x93\xB7", true, true},
      {"\xC3", false, false},         // cut short
      {"\xC0\xAF", false, false},     // overlong
      {"\xED\xA0\x80", false, false},  // surrogate
      {"\xFF", false, false},
  };
  for (const row& r : rows) {
    bool multi = false;
    EXPECT_EQ(utf8_valid(r.text, &multi), r.valid) << r.text;
    if (r.valid) {
      EXPECT_EQ(multi, r.multibyte) << r.text;
    }
  }
}
