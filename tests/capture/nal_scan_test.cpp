// Start codes, NAL unit types and the parameter-set block of key pictures.
#include "core/codec/nal_scan.h"
#include "core/codec/parameter_sets.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Both scanners run over the same bytes and must agree on the position, while each reads the type
// its own way. Header 0x67 is type 7 for H.264 (low five bits) and 51 for H.265 (shifted right by
// one, six bits). In the longer zero run the result is index 1, the first zero of the run, not the
// last two zeros before the 1.
TEST(nal_scan, finds_the_first_zero_of_each_start_code) {
  struct row {
    const char* name;
    bytes data;
    long pos;  // -1: none
    int h264_type;
    int h265_type;
  } rows[] = {
      {"three-byte code", {0, 0, 1, 0x67, 9}, 0, 7, 0x67 >> 1 & 0x3f},
      {"four-byte code", {0, 0, 0, 1, 0x40, 1}, 0, 0, 32},
      {"longer zero run", {5, 0, 0, 0, 0, 1, 0x65}, 1, 5, 50},
      {"code after payload", {0x12, 0x34, 0, 0, 1, 0x06}, 2, 6, 3},
      {"single zero is no code", {0, 1, 0x67, 0, 1, 2}, -1, 0, 0},
      {"code without its type byte", {7, 0, 0, 1}, -1, 0, 0},
      {"empty", {}, -1, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Preset to a value no row expects, so a type of 0 passes only if the scanner really wrote it.
    uint8_t t264 = 0xff, t265 = 0xff;
    const uint8_t* p = next_h264_nal(r.data.data(), r.data.size(), &t264);
    const uint8_t* q = next_h265_nal(r.data.data(), r.data.size(), &t265);
    // Leaves before the pointer subtraction below, which needs a real position.
    if (r.pos < 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(q, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p - r.data.data(), r.pos);
    EXPECT_EQ(q, p);
    EXPECT_EQ(t264, r.h264_type);
    EXPECT_EQ(t265, r.h265_type);
  }
  const uint8_t four[] = {0, 0, 0, 1, 0x67};
  // The same bytes are measured from three starting points: three zeros, two zeros, then a single
  // zero, which is no start code.
  EXPECT_EQ(start_code_length(four, sizeof four), 4u);
  EXPECT_EQ(start_code_length(four + 1, sizeof four - 1), 3u);
  EXPECT_EQ(start_code_length(four + 2, sizeof four - 2), 0u);
}

// Builds an Annex B buffer of NAL units given by header byte(s) and a payload byte.
bytes annexb(std::initializer_list<bytes> units) {
  // Each unit gets a four-byte start code, so a two-byte unit takes 6 bytes and the offsets
  // expected below are multiples of 6.
  bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The block starts at the last SPS for H.264 or at the VPS for H.265, and ends just before the
// prefix SEI. With two SPS the first pair is skipped: 2 x 6 = 12 bytes of offset, then 12 bytes of
// block. The suffix SEI (0x50, type 40) counts as part of the block, giving 4 x 6 = 24.
TEST(parameter_sets, block_runs_from_the_last_first_set_up_to_the_sei) {
  const bytes sps{0x67, 0x42}, pps{0x68, 0xce}, sei{0x06, 0x05}, idr{0x65, 0x88};
  const bytes vps{0x40, 0x01}, hsps{0x42, 0x01}, hpps{0x44, 0x01}, hsei{0x4e, 0x01}, hidr{0x26, 0x01};
  struct row {
    const char* name;
    int codec;
    bytes data;
    bool found;
    size_t offset, size;
  } rows[] = {
      {"h264 sps pps sei idr", codec_id_h264, annexb({sps, pps, sei, idr}), true, 0, 12},
      {"h264 two sps: the last one starts", codec_id_h264, annexb({sps, pps, sps, pps, sei, idr}), true, 12, 12},
      {"h264 sei before sps", codec_id_h264, annexb({sei, sps, pps, idr}), false, 0, 0},
      {"h264 no sei", codec_id_h264, annexb({sps, pps, idr}), false, 0, 0},
      {"h265 vps sps pps sei idr", codec_id_h265, annexb({vps, hsps, hpps, hsei, hidr}), true, 0, 18},
      {"h265 sps without vps", codec_id_h265, annexb({hsps, hpps, hsei, hidr}), false, 0, 0},
      {"h265 suffix sei does not end it", codec_id_h265, annexb({vps, hsps, {0x50, 0x01}, hpps, hsei, hidr}), true, 0,
       24},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    size_t off = 99, size = 99;
    EXPECT_EQ(find_parameter_set_block(r.codec, r.data.data(), r.data.size(), off, size), r.found);
    // When nothing is found only the return value is checked, not the two outputs.
    if (!r.found) continue;
    EXPECT_EQ(off, r.offset);
    EXPECT_EQ(size, r.size);
  }
}

}  // namespace
