// oled_png: turns an emulated OLED display's screen file (16 bytes per text
// line, as the host-mode panel leaves it under $ENCODERD_ROOT/dev/) into a PNG
// a person can look at, optionally with a row of LEDs under the screen.
//
//   oled_png <screen file> <out.png> [--leds name=0|1,...] [--font file.ttf] [--scale n]
//
// The screen is 128 pixels wide with a 8x16-pixel cell per character; two
// lines make the 128x32 display, four the 128x64 one.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const int cell_w = 8, cell_h = 16, columns = 16, screen_w = cell_w * columns;

struct canvas {
  int w, h;
  std::vector<uint8_t> rgb;
  canvas(int width, int height) : w(width), h(height), rgb(size_t(width) * height * 3, 0) {}
  void set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  }
};

// ---- PNG writing: stored (uncompressed) deflate blocks, no zlib needed ----
uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 0xff);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

std::string png_of(const canvas& c) {
  std::string raw;
  for (int y = 0; y < c.h; ++y) {
    raw += char(0);  // filter: none
    raw.append(reinterpret_cast<const char*>(&c.rgb[size_t(y) * c.w * 3]), size_t(c.w) * 3);
  }
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  for (size_t at = 0; at < raw.size() || at == 0;) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    bool last = at + n == raw.size();
    z += char(last ? 1 : 0);
    z += char(n & 0xff), z += char(n >> 8), z += char(~n & 0xff), z += char((~n >> 8) & 0xff);
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  put32(z, (b << 16) | a);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, uint32_t(c.w));
  put32(ihdr, uint32_t(c.h));
  ihdr.append("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

// ---- text ----------------------------------------------------------------
struct font {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  bool open(const std::string& path) {
    if (FT_Init_FreeType(&lib) != 0) return false;
    if (FT_New_Face(lib, path.c_str(), 0, &face) != 0) return false;
    return FT_Set_Pixel_Sizes(face, 0, 13) == 0;
  }
  ~font() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
  // Draws one character into the cell whose top left corner is (x, y), in
  // native pixels, lit pixels set through plot.
  template <class Plot>
  void draw(unsigned char ch, int x, int y, Plot plot) {
    if (ch <= ' ' || FT_Load_Char(face, ch, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) return;
    const FT_GlyphSlot g = face->glyph;
    const int baseline = y + 12;
    for (unsigned row = 0; row < g->bitmap.rows; ++row) {
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        const uint8_t* bits = g->bitmap.buffer + int(row) * g->bitmap.pitch;
        if (bits[col >> 3] & (0x80 >> (col & 7))) plot(x + g->bitmap_left + int(col), baseline - g->bitmap_top + int(row));
      }
    }
  }
};

void usage() {
  std::fprintf(stderr, "usage: oled_png <screen file> <out.png> [--leds name=0|1,...] [--font file.ttf] [--scale n]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
    return 2;
  }
  std::string in_path = argv[1], out_path = argv[2];
  std::string font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  std::vector<std::pair<std::string, bool>> leds;
  int scale = 4;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--font") {
      font_path = value;
    } else if (opt == "--scale") {
      scale = std::atoi(value.c_str());
      if (scale < 1 || scale > 16) {
        usage();
        return 2;
      }
    } else if (opt == "--leds") {
      std::istringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
          usage();
          return 2;
        }
        leds.emplace_back(item.substr(0, eq), item.substr(eq + 1) == "1");
      }
    } else {
      usage();
      return 2;
    }
  }

  std::ifstream in(in_path, std::ios::binary);
  std::string screen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "oled_png: cannot read %s\n", in_path.c_str());
    return 1;
  }
  int lines = screen.size() > 32 ? 4 : 2;
  screen.resize(size_t(lines) * 16, '\0');

  font f;
  if (!f.open(font_path)) {
    std::fprintf(stderr, "oled_png: cannot load font %s\n", font_path.c_str());
    return 1;
  }
  const int screen_h = lines * cell_h;
  const int strip_h = leds.empty() ? 0 : cell_h;
  canvas c(screen_w * scale, (screen_h + strip_h) * scale);
  auto lit = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    for (int dy = 0; dy < scale; ++dy)
      for (int dx = 0; dx < scale; ++dx) c.set(x * scale + dx, y * scale + dy, r, g, b);
  };
  for (int line = 0; line < lines; ++line) {
    for (int col = 0; col < columns; ++col) {
      unsigned char ch = static_cast<unsigned char>(screen[size_t(line) * 16 + size_t(col)]);
      if (ch == '\0') break;  // the driver stops a line at its first zero byte
      f.draw(ch, col * cell_w, line * cell_h, [&](int x, int y) {
        if (x >= col * cell_w && x < (col + 1) * cell_w && y >= line * cell_h && y < (line + 1) * cell_h)
          lit(x, y, 0xd0, 0xf0, 0xff);
      });
    }
  }
  // The LED strip: a square per LED (green when lit, dark when not) and its name.
  int x = 1;
  for (const auto& [name, on] : leds) {
    for (int dy = 0; dy < 5; ++dy)
      for (int dx = 0; dx < 5; ++dx) lit(x + dx, screen_h + 5 + dy, 0x30, on ? 0xe0 : 0x30, on ? 0x40 : 0x30);
    x += 7;
    for (char ch : name) {
      if (x + cell_w > screen_w) break;
      f.draw(static_cast<unsigned char>(ch), x, screen_h, [&](int px, int py) {
        if (py >= screen_h && py < screen_h + cell_h) lit(px, py, 0x90, 0x90, 0x90);
      });
      x += 6;
    }
    x += 4;
  }
  std::string png = png_of(c);
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), std::streamsize(png.size()));
  if (!out) {
    std::fprintf(stderr, "oled_png: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
