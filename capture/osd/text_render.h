// OSD text: FreeType coverage bitmaps and the colour tables that turn them
// into pictures.
#pragma once
#include "core/buffer.h"

#include <cstdint>
#include <string>

// Texts longer than this many UTF-16 units are cut there.
constexpr size_t osd_text_max_units = 1024;
// The widest bitmap an area can hold (pitch is a 16-bit field).
constexpr int osd_max_pitch = 65504;

// The text as UTF-16 code units (big-endian order resolved, no byte-order
// mark), at most osd_text_max_units. 0, or -1 when the conversion fails.
int to_utf16(const std::string& text, std::u16string& out, const char* charset);

// Renders text at font_size points (96 dpi) with the working directory's
// font.ttf into out: width x height bytes of coverage at a pitch of width (a
// multiple of 32), out.width and out.height set. -1 on failure, out unchanged.
int render_text(int font_size, const char* text, varn::shared_buffer& out, const char* charset);

// The two stages of render_text. compose_glyphs takes an FT_Face.
int freetype_render(int font_size, const std::u16string& codes, varn::shared_buffer& out);
int compose_glyphs(void* face, const std::u16string& codes, varn::shared_buffer& out);

// The font file render_text opens.
std::string osd_font_path();

void rgb_to_ycbcr(int r, int g, int b, int& y, int& cb, int& cr);
// 256 entries {Cr, Cb, Y, alpha} from coverage 0 (background) to 255 (text).
void build_text_clut(uint32_t color, uint32_t bcolor, int alpha, uint8_t table[1024]);
