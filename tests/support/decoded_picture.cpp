/*
 * Takes one key picture from a stream as a flat array of gray bytes, row by row, and measures how
 * far two such arrays differ inside or outside given rectangles. The comparisons index without
 * bounds checks, so a caller must first rule out the empty result of a failed grab and keep its
 * rectangles inside the picture.
 */
#include "tests/support/decoded_picture.h"

#include "tests/support/process.h"

#include <cstdlib>

namespace picture {

namespace {
int at(const luma& p, int x, int y) { return p[size_t(y) * width + x]; }
}  // namespace

luma grab(const std::string& url) {
  std::string out;
  // One gray frame is exactly 640 * 360 = 230400 bytes, so a short or missing picture is refused
  // even when ffmpeg exits with 0.
  if (run_and_capture({"ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", "tcp", "-skip_frame", "nokey", "-i",
                       url, "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", "-"},
                      out, 20) != 0 ||
      out.size() != size_t(width) * height)
    return {};
  return luma(out.begin(), out.end());
}

double mean_diff(const luma& a, const luma& b, const rect& r) {
  double sum = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) sum += std::abs(at(a, x, y) - at(b, x, y));
  return sum / (double(r.w) * r.h);
}

double mean_diff_outside(const luma& a, const luma& b, const std::vector<rect>& skip) {
  double sum = 0;
  long n = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      bool skipped = false;
      // A pixel covered by several rectangles is still left out just once.
      for (const rect& r : skip) skipped = skipped || r.contains(x, y);
      if (skipped) continue;
      sum += std::abs(at(a, x, y) - at(b, x, y));
      ++n;
    }
  // When skip covers the whole picture nothing was compared, and the result is 0, the same as for
  // equal pictures.
  return n ? sum / double(n) : 0;
}

int pixels_changed(const luma& a, const luma& b, const rect& r, int by) {
  int n = 0;
  // The limit is strict: with by = 10 a difference of 10 is not counted and 11 is.
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) n += std::abs(at(a, x, y) - at(b, x, y)) > by;
  return n;
}

}  // namespace picture
