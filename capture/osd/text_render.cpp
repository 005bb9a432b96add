// FreeType rendering of OSD text into one 8-bit coverage bitmap.
#include "capture/osd/text_render.h"

#include "capture/resource_config.h"
#include "core/log.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <vector>

namespace {

// Turns text into an 8-bit coverage picture and builds the colour table that gives it colour.
// render_text converts the text to UTF-16 and passes it to freetype_render, which opens the font
// for that one call and lets compose_glyphs draw. Glyphs are first copied into this struct,
// because the canvas size depends on all of them, and then placed on the canvas. build_text_clut
// works apart from this: its entry k is the colour for coverage k. Nothing is kept here between
// calls.
struct glyph {
  int width = 0, rows = 0, left = 0, top = 0, advance = 0;
  std::vector<uint8_t> bits;
};

}  // namespace

std::string osd_font_path() { return working_dir_path("font.ttf"); }

int to_utf16(const std::string& text, std::u16string& out, const char* charset) {
  out.clear();
  // An explicit byte order: glibc's plain "UTF-16" writes little-endian.
  iconv_t cd = iconv_open("UTF-16BE", charset);
  if (cd == iconv_t(-1)) return -1;
  // Four bytes per input byte plus some slack; should the output still not fit, iconv reports an
  // error and the conversion fails as a whole.
  std::vector<char> units((text.size() + 7) * 4, 0);
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* dst = units.data();
  size_t out_left = units.size();
  size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == size_t(-1)) return -1;
  size_t n = (units.size() - out_left) / 2;
  for (size_t i = 0; i < n && out.size() < osd_text_max_units; ++i) {
    // Joins two bytes with the high one first: 0x4E, 0x2D gives 0x4E2D. A zero unit ends the text.
    char16_t u = char16_t(uint8_t(units[2 * i]) << 8 | uint8_t(units[2 * i + 1]));
    if (u == 0) break;
    out.push_back(u);
  }
  return 0;
}

int compose_glyphs(void* face_handle, const std::u16string& codes, varn::shared_buffer& out) {
  FT_Face face = static_cast<FT_Face>(face_handle);
  // An empty text succeeds with an empty picture. This is checked before the face is used, so it
  // holds even when the font did not open.
  if (codes.empty() || codes[0] == 0) {
    out.payload->size = 0;
    out.width = out.height = 0;
    return 0;
  }
  std::vector<glyph> glyphs;
  for (char16_t code : codes) {
    if (code == 0) break;
    // A null face becomes an ordinary FreeType error here, which is how a font that failed to open
    // ends in -1.
    FT_Error err = face ? FT_Load_Char(face, code, FT_LOAD_DEFAULT) : FT_Err_Invalid_Face_Handle;
    if (err) {
      log_error("FT_Load_Char failed %x", unsigned(err));
      return -1;
    }
    err = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
    if (err) {
      log_error("FT_Render_Glyph failed %x", unsigned(err));
      return -1;
    }
    const FT_Bitmap& bm = face->glyph->bitmap;
    glyph g;
    g.width = int(bm.width);
    g.rows = int(bm.rows);
    g.left = face->glyph->bitmap_left;
    g.top = face->glyph->bitmap_top;
    // FreeType counts advances in 1/64 pixel: 832 is 13 pixels.
    g.advance = int(face->glyph->advance.x / 64);
    g.bits.resize(size_t(g.width) * g.rows);
    for (int r = 0; r < g.rows; ++r) {
      // Source rows are bm.pitch apart, which may differ from the width; the copy is packed. It is
      // needed because the next FT_Load_Char reuses the face's glyph slot.
      const uint8_t* src = bm.buffer + ptrdiff_t(r) * bm.pitch;
      std::copy(src, src + g.width, g.bits.begin() + ptrdiff_t(r) * g.width);
    }
    glyphs.push_back(std::move(g));
  }
  int64_t h = 0, w = 0;
  for (const glyph& g : glyphs) {
    // Adds the distance between rows and top: 20 rows with a top of 14 count as 26.
    h = std::max<int64_t>(h, g.rows + std::abs(g.rows - g.top));
    w += g.advance;
  }
  // A width of 100 gets 28 more columns to reach 128, 14 of them to the left of the text.
  int64_t pad = (32 - w % 32) % 32;
  w += pad;
  // An area's pitch is a 16-bit field: a wider text cannot be shown.
  if (w <= 0 || w > osd_max_pitch || h <= 0) {
    log_error("text of %lld x %lld pixels cannot be shown", static_cast<long long>(w), static_cast<long long>(h));
    return -1;
  }
  const int64_t margin = h / 10;
  const int64_t canvas_h = 2 * (h + margin);
  varn::shared_buffer bitmap;
  if (!bitmap.payload->reserve(size_t(w * canvas_h))) return -1;
  uint8_t* canvas = bitmap.payload->data;
  std::memset(canvas, 0, size_t(w * canvas_h));
  // Finds the shift that puts the highest glyph top at y0 = margin. With h 50, margin 5 and a
  // highest top of 40, shift is 5 and that glyph has y0 5, drawn from row 10 once the margin is
  // added again.
  int64_t shift = INT64_MAX;
  for (const glyph& g : glyphs) shift = std::min<int64_t>(shift, h - g.top);
  shift -= margin;
  int64_t pen = 0, bottom = 0;
  for (const glyph& g : glyphs) {
    int64_t y0 = h - g.top - shift;
    bottom = std::max<int64_t>(bottom, g.rows + y0);
    // Keeps bottom even, which makes the final height even too: 40 rows at y0 5 end at 45, become
    // 46 and give a height of 56.
    if (bottom & 1) ++bottom;
    int64_t x0 = pad / 2 + pen + g.left;
    for (int r = 0; r < g.rows; ++r) {
      int64_t y = y0 + margin + r;
      if (y < 0 || y >= canvas_h) continue;
      // Columns are clipped too: a negative bearing or a wide last glyph
      // must not write beside the canvas row.
      int64_t c0 = std::max<int64_t>(0, -x0), c1 = std::min<int64_t>(g.width, w - x0);
      if (c1 > c0)
        std::memcpy(canvas + y * w + x0 + c0, g.bits.data() + ptrdiff_t(r) * g.width + c0, size_t(c1 - c0));
    }
    pen += g.advance;
  }
  int64_t height = std::min(canvas_h, bottom + 2 * margin);
  bitmap.payload->size = size_t(w * height);
  bitmap.width = int(w);
  bitmap.height = int(height);
  // Assigned only after all steps succeeded, so an earlier failure leaves the caller's picture
  // intact.
  out = bitmap;
  return 0;
}

int freetype_render(int font_size, const std::u16string& codes, varn::shared_buffer& out) {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  FT_Error err = FT_Init_FreeType(&library);
  if (err) {
    log_error("FT_Init_FreeType failed %x", unsigned(err));
    library = nullptr;
  }
  if (library) {
    err = FT_New_Face(library, osd_font_path().c_str(), 0, &face);
    if (err) {
      log_error("FT_New_Face failed %x", unsigned(err));
      face = nullptr;
    }
  }
  if (face) {
    if ((err = FT_Select_Charmap(face, FT_ENCODING_UNICODE))) log_error("FT_Select_Charmap failed %x", unsigned(err));
    // The size is in 1/64 point: 24 points at 96 dpi is 32 pixels per em. A failure here or in the
    // charmap is logged and drawing goes on.
    if ((err = FT_Set_Char_Size(face, FT_F26Dot6(font_size) * 64, 0, 96, 96)))
      log_error("FT_Set_Pixel_Sizes failed %x", unsigned(err));
  }
  int rc = compose_glyphs(face, codes, out);
  // The face goes first, since closing the library also frees its faces.
  if (face) FT_Done_Face(face);
  if (library) FT_Done_FreeType(library);
  return rc;
}

int render_text(int font_size, const char* text, varn::shared_buffer& out, const char* charset) {
  std::u16string codes;
  if (!text || to_utf16(text, codes, charset) != 0) return -1;
  return freetype_render(font_size, codes, out);
}

void rgb_to_ycbcr(int r, int g, int b, int& y, int& cb, int& cr) {
  // Limited-range luma, with the fraction cut off: black gives 16, white 235 and pure red 81.
  y = int(16 + 0.257 * r + 0.504 * g + 0.098 * b);
  cb = int(128 - 0.148 * r - 0.291 * g + 0.439 * b);
  cr = int(128 + 0.439 * r - 0.368 * g - 0.071 * b);
}

void build_text_clut(uint32_t color, uint32_t bcolor, int alpha, uint8_t table[1024]) {
  int yt, cbt, crt, yb, cbb, crb;
  rgb_to_ycbcr(int(color >> 16 & 0xff), int(color >> 8 & 0xff), int(color & 0xff), yt, cbt, crt);
  rgb_to_ycbcr(int(bcolor >> 16 & 0xff), int(bcolor >> 8 & 0xff), int(bcolor & 0xff), yb, cbb, crb);
  int a = alpha & 0xff;
  // Zero would reach the opaque branch as 0 * 2 - 1 = -1, stored as 255, the highest alpha.
  if (a == 0) a = 1;
  for (int k = 0; k < 256; ++k) {
    uint8_t* e = table + 4 * k;
    if (bcolor == 0xF1F1F1) {  // transparent background: coverage is opacity
      e[0] = uint8_t(crt);
      e[1] = uint8_t(cbt);
      e[2] = uint8_t(yt);
      // The colour is the same in all entries and only alpha follows coverage: with an alpha of
      // 64, coverage 255 gives 127.
      e[3] = uint8_t((k * a) >> 7);
    } else {
      // Blends from background at k = 0 to text at k = 255: luma 16 to 235 gives 125 at k = 128.
      e[0] = uint8_t((255 * crb + k * (crt - crb)) / 255);
      e[1] = uint8_t((255 * cbb + k * (cbt - cbb)) / 255);
      e[2] = uint8_t((255 * yb + k * (yt - yb)) / 255);
      // Maps 64 to 127, and 128 to -1, stored as 255.
      e[3] = uint8_t((a % 128) * 2 - 1);
    }
  }
}
