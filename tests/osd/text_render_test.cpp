// OSD text: UTF-16 conversion, FreeType bitmaps from the root's font.ttf, and
// the colour tables that blend them.
#include "capture/osd/text_render.h"
#include "platform/host/emulator/emu_driver.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Checks the steps that turn text into an overlay: conversion to UTF-16 units, drawing a bitmap
// with one coverage byte per pixel, and building the table that maps coverage to colour and alpha.
// The conversion and table tests need no files and are plain tests. The bitmap tests use this
// fixture, whose setup lays down the font before each of them, so one can delete it midway.
class osd_text : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::install_board_files();  // lays font.ttf into the root as a new box has it
  }

  // Columns of a bitmap that hold any coverage.
  static std::pair<int, int> inked_columns(const varn::shared_buffer& b) {
    // A blank bitmap leaves first at the width and last at -1, so first > last means nothing was
    // drawn.
    int first = b.width, last = -1;
    for (int y = 0; y < b.height; ++y)
      for (int x = 0; x < b.width; ++x)
        if (b.data()[size_t(y) * b.width + x]) {
          first = std::min(first, x);
          last = std::max(last, x);
        }
    return {first, last};
  }
};

TEST(osd_utf16, text_becomes_big_endian_utf16_units_without_a_byte_order_mark) {
  struct row {
    const char* name;
    std::string text;
    std::u16string units;
  };
  // The surrogate row is U+1F600: less 0x10000 it is 0xf600, whose upper bits 0x3d go onto d800
  // and lower ten bits 0x200 onto dc00. The NUL row gives its length, 5, or the std::string itself
  // would already end at the NUL.
  const std::vector<row> rows = {
      {"ascii", "AB 1", u"AB 1"},
      {"latin", "\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
      {"cjk and euro", "\xe4\xb8\xad\xe2\x82\xac", u"\u4e2d\u20ac"},
      {"outside the BMP: a surrogate pair", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"empty", "", u""},
      {"a NUL ends the text", std::string("ab\0cd", 5), u"ab"},
  };
  for (const row& r : rows) {
    std::u16string out;
    EXPECT_EQ(to_utf16(r.text, out, "utf-8"), 0) << r.name;
    EXPECT_EQ(out, r.units) << r.name;
  }
  std::u16string out;
  EXPECT_EQ(to_utf16("\xff\xfe broken", out, "utf-8"), -1);
  EXPECT_EQ(to_utf16("x", out, "no-such-charset"), -1);
  // A text is cut to a bounded length.
  EXPECT_EQ(to_utf16(std::string(5000, 'x'), out, "utf-8"), 0);
  EXPECT_EQ(out.size(), osd_text_max_units);
}

TEST_F(osd_text, bitmaps_are_32_aligned_and_centred_with_their_ink_inside) {
  struct row {
    const char* text;
    int size;
  };
  const std::vector<row> rows = {{"i", 8}, {"W", 36}, {"Hello, OSD", 24}, {"jgyq", 48}, {"2026-12-13 15:11:07", 36},
                                 {"\xc3\x89t\xc3\xa9", 20}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    varn::shared_buffer b;
    ASSERT_EQ(render_text(r.size, r.text, b, "utf-8"), 0);
    ASSERT_GT(b.width, 0);
    EXPECT_EQ(b.width % 32, 0);
    EXPECT_EQ(b.height % 2, 0);
    // Must hold before the scan below, which reads width * height bytes.
    ASSERT_GE(b.size(), size_t(b.width) * b.height);
    auto ink = inked_columns(b);
    ASSERT_LE(ink.first, ink.second) << "nothing drawn";
    // Centred: the blank margins on both sides differ by little.
    int left = ink.first, right = b.width - 1 - ink.second;
    // In a bitmap 32 wide, ink in columns 10 to 20 leaves margins of 10 and 11.
    EXPECT_LE(std::abs(left - right), r.size) << left << " " << right;
  }
  // Larger type, taller and wider bitmap.
  varn::shared_buffer small, large;
  ASSERT_EQ(render_text(12, "OSD", small, "utf-8"), 0);
  ASSERT_EQ(render_text(48, "OSD", large, "utf-8"), 0);
  EXPECT_GT(large.height, 2 * small.height);
  EXPECT_GT(large.width, 2 * small.width);
}

TEST_F(osd_text, what_cannot_be_rendered_leaves_the_bitmap_as_it_was) {
  varn::shared_buffer b;
  ASSERT_EQ(render_text(24, "kept", b, "utf-8"), 0);
  const int w = b.width, h = b.height;
  // An unchanged pointer shows that a failed call did not replace the buffer either.
  const uint8_t* data = b.data();

  // Too wide for an area's 16-bit pitch.
  EXPECT_EQ(render_text(300, std::string(400, 'W').c_str(), b, "utf-8"), -1);
  // Not UTF-8.
  EXPECT_EQ(render_text(24, "\xff\xfe", b, "utf-8"), -1);
  // Without the font.
  ASSERT_EQ(std::remove(osd_font_path().c_str()), 0);
  // Last of the failing calls, because the font stays gone for the rest of the test.
  EXPECT_EQ(render_text(24, "gone", b, "utf-8"), -1);
  EXPECT_EQ(b.width, w);
  EXPECT_EQ(b.height, h);
  EXPECT_EQ(b.data(), data);

  // An empty text is an empty bitmap, font or not.
  varn::shared_buffer e;
  EXPECT_EQ(render_text(24, "", e, "utf-8"), 0);
  EXPECT_EQ(e.width, 0);
  EXPECT_EQ(e.size(), 0u);
}

TEST(osd_clut, colour_tables_blend_coverage_between_background_and_text) {
  struct entry {
    int k;
    uint8_t cr, cb, y, alpha;
  };
  struct row {
    const char* name;
    uint32_t color, bcolor;
    int alpha;
    std::vector<entry> entries;
  };
  // With background 0xF1F1F1 the colour stays that of the text and alpha follows coverage: at
  // opacity 64, k 255 gives 255 * 64 / 128 = 127. With the other backgrounds alpha is the same at
  // every k listed, 255 * 100 / 128 = 199 for opacity 100, and coverage mixes the colours: k 128
  // gives luma 16 + 219 * 128 / 255 = 125. Fractions are dropped.
  const std::vector<row> rows = {
      {"transparent background, full opacity", 0xFFFFFF, 0xF1F1F1, 128,
       {{0, 128, 128, 235, 0}, {64, 128, 128, 235, 64}, {255, 128, 128, 235, 255}}},
      {"transparent background, half opacity", 0xFF0000, 0xF1F1F1, 64, {{0, 239, 90, 81, 0}, {255, 239, 90, 81, 127}}},
      {"white on black at 100", 0xFFFFFF, 0x000000, 100,
       {{0, 128, 128, 16, 199}, {255, 128, 128, 235, 199}, {128, 128, 128, 125, 199}}},
      {"opaque at 128", 0x000000, 0xFFFFFF, 128, {{0, 128, 128, 235, 255}, {255, 128, 128, 16, 255}}},
      {"alpha 0 counts as 1", 0x000000, 0xFFFFFF, 0, {{0, 128, 128, 235, 1}}},
  };
  for (const row& r : rows) {
    // 256 coverage levels of four bytes each, in the order Cr, Cb, Y, alpha.
    uint8_t table[1024];
    build_text_clut(r.color, r.bcolor, r.alpha, table);
    for (const entry& e : r.entries) {
      const uint8_t* t = table + 4 * e.k;
      EXPECT_EQ(t[0], e.cr) << r.name << " k=" << e.k;
      EXPECT_EQ(t[1], e.cb) << r.name << " k=" << e.k;
      EXPECT_EQ(t[2], e.y) << r.name << " k=" << e.k;
      EXPECT_EQ(t[3], e.alpha) << r.name << " k=" << e.k;
    }
  }
}

}  // namespace
