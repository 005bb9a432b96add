// Decoded pictures for the tests that judge what a viewer sees: the luma
// plane of a 640x360 key picture taken with ffmpeg, and differences over
// areas of two such planes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace picture {

constexpr int width = 640, height = 360;
using luma = std::vector<uint8_t>;

struct rect {
  int x, y, w, h;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// The luma plane of the next key picture ffmpeg decodes from url (RTSP over
// TCP); empty when none came within 20 s.
luma grab(const std::string& url);
// Mean absolute difference over the pixels of r.
double mean_diff(const luma& a, const luma& b, const rect& r);
// The same over the pixels outside every rectangle of skip.
double mean_diff_outside(const luma& a, const luma& b, const std::vector<rect>& skip);
// How many pixels of r differ by more than by.
int pixels_changed(const luma& a, const luma& b, const rect& r, int by);

}  // namespace picture
