// The emulated input's test picture: moving bands, a sweeping bar, and the
// stream index and frame number in large digits.
#include "platform/host/emulator/emu_encoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace emu {
namespace {

// 5 x 7 digit cells, one byte per row, bit 4 = leftmost column.
const uint8_t digit_rows[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};

void fill_rect(uint8_t* y, int stride, int width, int height, int x0, int y0, int w, int h, uint8_t value) {
  int x1 = std::min(width, x0 + w), y1 = std::min(height, y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  for (int r = y0; r < y1; ++r) std::memset(y + size_t(r) * stride + x0, value, size_t(std::max(0, x1 - x0)));
}

// Draws a decimal number at (x, y) with cells of `scale` pixels; returns the
// x after the last digit.
int draw_number(uint8_t* y, int stride, int width, int height, int x, int top, int scale, unsigned number) {
  char text[16];
  int n = 0;
  do {
    text[n++] = char('0' + number % 10);
    number /= 10;
  } while (number && n < 15);
  for (int i = n - 1; i >= 0; --i) {
    const uint8_t* rows = digit_rows[text[i] - '0'];
    fill_rect(y, stride, width, height, x - scale, top - scale, 7 * scale, 9 * scale, 16);
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (rows[r] & (0x10 >> c)) fill_rect(y, stride, width, height, x + c * scale, top + r * scale, scale, scale, 235);
    x += 6 * scale;
  }
  return x;
}

}  // namespace

void draw_test_picture(uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int c_stride, int width, int height,
                       int frame_number, int stream) {
  int shift = frame_number * 4;
  // Bands with a fine grain that moves along with them: enough detail that
  // the encoder's rate control has work to do, as with a camera picture.
  for (int r = 0; r < height; ++r) {
    uint8_t* row = y + size_t(r) * y_stride;
    for (int c = 0; c < width; ++c) {
      uint32_t grain = (uint32_t(c + shift) * 73856093u) ^ (uint32_t(r) * 19349663u);
      grain = (grain ^ (grain >> 13)) * 0x5bd1e995u;
      row[c] = uint8_t(40 + ((c + r / 2 + shift) % 256) * 144 / 256 + ((grain >> 24) & 15));
    }
  }
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  uint8_t tint_u = uint8_t(96 + (stream * 37) % 64), tint_v = uint8_t(160 - (stream * 23) % 64);
  for (int r = 0; r < ch; ++r) {
    std::memset(u + size_t(r) * c_stride, tint_u, size_t(cw));
    std::memset(v + size_t(r) * c_stride, tint_v, size_t(cw));
  }
  int bar = width / 16 + 1;
  int period = width + bar;
  fill_rect(y, y_stride, width, height, (frame_number * 8) % period - bar, 0, bar, height, 220);
  int scale = std::max(1, height / 48);
  int top = height - 10 * scale;
  int x = draw_number(y, y_stride, width, height, 2 * scale, 2 * scale, scale, unsigned(stream));
  (void)x;
  draw_number(y, y_stride, width, height, 2 * scale, top, scale, unsigned(frame_number));
}

namespace {

// Turns a plane of sw x sh pixels a quarter clockwise into one of sh x sw.
void rotate_plane(const uint8_t* src, int sw, int sh, uint8_t* dst, int dst_stride) {
  for (int r = 0; r < sw; ++r) {
    uint8_t* row = dst + size_t(r) * dst_stride;
    for (int c = 0; c < sh; ++c) row[c] = src[size_t(sh - 1 - c) * sw + r];
  }
}

void mirror_rows(uint8_t* plane, int stride, int width, int height) {
  for (int r = 0; r < height; ++r) std::reverse(plane + size_t(r) * stride, plane + size_t(r) * stride + width);
}

void swap_rows(uint8_t* plane, int stride, int width, int height) {
  for (int r = 0; r < height / 2; ++r)
    std::swap_ranges(plane + size_t(r) * stride, plane + size_t(r) * stride + width,
                     plane + size_t(height - 1 - r) * stride);
}

}  // namespace

void draw_stream_picture(const stream_format& f, uint8_t* y, int y_stride, uint8_t* u, uint8_t* v, int c_stride,
                         int frame_number, std::vector<uint8_t>& scratch) {
  const int w = f.width, h = f.height;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (f.rotate) {
    // The source stands on its side: h wide and w high, turned into w x h.
    const int sw = h, sh = w, scw = (sw + 1) / 2, sch = (sh + 1) / 2;
    scratch.resize(size_t(sw) * sh + 2 * size_t(scw) * sch);
    uint8_t* sy = scratch.data();
    uint8_t* su = sy + size_t(sw) * sh;
    uint8_t* sv = su + size_t(scw) * sch;
    draw_test_picture(sy, sw, su, sv, scw, sw, sh, frame_number, f.stream);
    rotate_plane(sy, sw, sh, y, y_stride);
    rotate_plane(su, scw, sch, u, c_stride);
    rotate_plane(sv, scw, sch, v, c_stride);
  } else {
    draw_test_picture(y, y_stride, u, v, c_stride, w, h, frame_number, f.stream);
  }
  if (f.hflip) {
    mirror_rows(y, y_stride, w, h);
    mirror_rows(u, c_stride, cw, ch);
    mirror_rows(v, c_stride, cw, ch);
  }
  if (f.vflip) {
    swap_rows(y, y_stride, w, h);
    swap_rows(u, c_stride, cw, ch);
    swap_rows(v, c_stride, cw, ch);
  }
  if (f.monochrome) {
    for (int r = 0; r < ch; ++r) {
      std::memset(u + size_t(r) * c_stride, 128, size_t(cw));
      std::memset(v + size_t(r) * c_stride, 128, size_t(cw));
    }
  }
}

}  // namespace emu
