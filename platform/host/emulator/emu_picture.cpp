// The emulated input's test picture: moving bands, a sweeping bar, and the
// stream index and frame number in large digits.
#include "platform/host/emulator/emu_encoder.h"

#include <algorithm>
#include <cstring>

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
  for (int r = 0; r < height; ++r) {
    uint8_t* row = y + size_t(r) * y_stride;
    for (int c = 0; c < width; ++c) row[c] = uint8_t(48 + ((c + r / 2 + shift) % 256) * 144 / 256);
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

}  // namespace emu
